#include "platform/linux/X11Connection.h"

#include <xcb/shm.h>

#include <csignal>

X11Connection::X11Connection(UniqueHandle<xcb_connection_t, xcb_disconnect> connection, xcb_screen_t* screen)
    : m_connection(std::move(connection))
    , m_screen(screen)
{
}

Result<X11Connection> X11Connection::open(const QByteArray& displayName)
{
    // libxcb writes with writev(), which raises SIGPIPE once the server has
    // gone; a lost server must end the capture or input with a message, not
    // kill the host.
    static const bool brokenPipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    Q_UNUSED(brokenPipeIgnored);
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
