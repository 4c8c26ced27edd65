#include "platform/linux/x11/X11Connection.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <array>
#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/socket.h>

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
    UniqueHandle<xcb_connection_t, xcb_disconnect> handle(
        xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber));
    if (xcb_connection_has_error(handle.get()))
        return TessalError{QStringLiteral("The X display could not be opened.")};
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(handle.get()));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return TessalError{QStringLiteral("The X display has no screen.")};
    X11Connection connection(std::move(handle), screens.data);
    // libxcb would wait for these answers without a limit the first time an
    // extension is looked up; asked now, one bounded round trip brings them all.
    for (xcb_extension_t* extension :
         {&xcb_shm_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_randr_id, &xcb_input_id, &xcb_test_id})
        xcb_prefetch_extension_data(connection.get(), extension);
    if (!connection.sync())
        return TessalError{connection.lossDescription()};
    return connection;
}

QString X11Connection::lossDescription() const
{
    if (m_ended == Ending::stoppedAnswering)
        return QStringLiteral("The X server stopped answering.");
    return QStringLiteral("The connection to the X server was lost.");
}

bool X11Connection::sync()
{
    return reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(get())) != nullptr;
}

void* X11Connection::waitForReply(unsigned int sequence, xcb_generic_error_t** error)
{
    if (error)
        *error = nullptr;
    xcb_connection_t* c = get();
    if (lost()) {
        xcb_discard_reply(c, sequence);
        return nullptr;
    }
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + m_replyLimit;
    while (true) {
        void* answer = nullptr;
        xcb_generic_error_t* failure = nullptr;
        // Reads what has arrived without blocking; 1 once the reply, its
        // error or the end of the connection is there.
        if (xcb_poll_for_reply(c, sequence, &answer, &failure)) {
            if (error)
                *error = failure;
            else
                std::free(failure);
            return answer;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            end(Ending::stoppedAnswering);
            return nullptr;
        }
        std::array<pollfd, 2> watched{{{fileDescriptor(), POLLIN, 0}, {m_interruption, POLLIN, 0}}};
        const int ready = poll(watched.data(), m_interruption >= 0 ? 2 : 1, int(left.count()));
        if (ready < 0 && errno != EINTR) {
            end(Ending::stoppedAnswering);
            return nullptr;
        }
        if (m_interruption >= 0 && (watched[1].revents & POLLIN)) {
            end(Ending::interrupted);
            return nullptr;
        }
    }
}

void X11Connection::end(Ending ending)
{
    m_ended = ending;
    shutdown(fileDescriptor(), SHUT_RDWR);
}

bool X11Connection::hasExtension(xcb_extension_t* extension) const
{
    // A request of a missing extension would close the connection.
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(m_connection.get(), extension);
    return data && data->present;
}

bool X11Connection::canReadScreen()
{
    xcb_connection_t* connection = get();
    if (hasExtension(&xcb_shm_id) && reply<xcb_shm_query_version_reply_t>(xcb_shm_query_version(connection)))
        return true;
    return reply<xcb_get_image_reply_t>(xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), 0, 0, 1, 1, ~0u))
        != nullptr;
}
