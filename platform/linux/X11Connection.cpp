#include "platform/linux/X11Connection.h"

#include <xcb/randr.h>
#include <xcb/shm.h>

namespace {

TessalError xError(const QString& what, const xcb_generic_error_t* error)
{
    return {what + QStringLiteral(" (X error %1).").arg(error ? int(error->error_code) : 0)};
}

} // namespace

X11Connection::X11Connection(UniqueHandle<xcb_connection_t, xcb_disconnect> connection, xcb_screen_t* screen)
    : m_connection(std::move(connection))
    , m_screen(screen)
{
}

Result<X11Connection> X11Connection::open(const QByteArray& displayName)
{
    int screenNumber = 0;
    // xcb_connect returns a connection object even on failure; it must still be freed.
    UniqueHandle<xcb_connection_t, xcb_disconnect> connection(
        xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber));
    if (xcb_connection_has_error(connection.get()))
        return TessalError{QStringLiteral("The X display could not be opened.")};
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return TessalError{QStringLiteral("The X display has no screen.")};
    return X11Connection(std::move(connection), screens.data);
}

bool X11Connection::hasExtension(xcb_extension_t* extension) const
{
    // A request of a missing extension would close the connection.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_connection.get(), extension);
    return data && data->present;
}

bool X11Connection::canReadScreen() const
{
    xcb_connection_t* connection = m_connection.get();
    if (hasExtension(&xcb_shm_id)) {
        XcbReply<xcb_shm_query_version_reply_t> shm(
            xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr));
        if (shm)
            return true;
    }
    XcbReply<xcb_get_image_reply_t> pixel(xcb_get_image_reply(
        connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), 0, 0, 1, 1, ~0u), nullptr));
    return pixel != nullptr;
}

Result<QList<X11Monitor>> X11Connection::monitors() const
{
    xcb_connection_t* connection = m_connection.get();
    if (!hasExtension(&xcb_randr_id))
        return TessalError{QStringLiteral("The X server does not offer RandR.")};
    xcb_generic_error_t* rawError = nullptr;
    // Monitors came with RandR 1.5; the client has to announce that version.
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), &rawError));
    XcbReply<xcb_generic_error_t> versionError(rawError);
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5))
        return TessalError{QStringLiteral("The X server does not list monitors (RandR 1.5 is missing).")};

    XcbReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root(), 1), &rawError));
    XcbReply<xcb_generic_error_t> error(rawError);
    if (!reply)
        return xError(QStringLiteral("The X server did not list its monitors"), error.get());

    QList<X11Monitor> monitors;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
        const quint32 id = info->nOutput > 0 ? outputs[0] : info->name;
        monitors.append({id, QRect(info->x, info->y, info->width, info->height)});
    }
    return monitors;
}
