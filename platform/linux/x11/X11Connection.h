#pragma once

#include "common/Result.h"
#include "common/UniqueHandle.h"
#include "platform/linux/x11/RandrMonitors.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdlib>

#include <xcb/xcb.h>

// A reply or event that XCB allocated for the caller.
template <typename T>
using XcbReply = UniqueHandle<T, std::free>;

// A connection to an X server and its default screen.
//
// Every reply is waited for at most `replyLimit`, and never past the
// interruption descriptor becoming readable: a hung server or a quitting
// owner ends the connection (lost() is then true and every later request
// fails at once) instead of blocking its thread. Only the connection setup
// inside open() waits without a limit; libxcb offers no way to bound it.
//
// Used by one thread at a time; disconnects when destroyed.
class X11Connection {
public:
    // Long enough for a full-screen picture on a busy machine; a server that
    // takes longer is treated as hung.
    static constexpr std::chrono::milliseconds kReplyLimit{5000};

    // An empty name means the DISPLAY environment variable.
    static Result<X11Connection> open(const QByteArray& displayName);

    xcb_connection_t* get() const { return m_connection.get(); }
    xcb_window_t root() const { return m_screen->root; }
    const xcb_screen_t& screen() const { return *m_screen; }
    int fileDescriptor() const { return xcb_get_file_descriptor(m_connection.get()); }
    bool lost() const { return m_ended != Ending::none || xcb_connection_has_error(m_connection.get()) != 0; }
    // Why the connection was lost, in the words shown to the user.
    QString lossDescription() const;

    // A readable descriptor (an eventfd, say) interrupts every wait for a
    // reply and ends the connection; -1 for none.
    void setInterruption(int descriptor) { m_interruption = descriptor; }
    int interruption() const { return m_interruption; }
    void setReplyLimit(std::chrono::milliseconds limit) { m_replyLimit = limit; }

    // The reply to a request sent on this connection, waited for within the
    // limits above. Null when the server answered with an error (handed to
    // the caller in `error` when asked for) or when the connection ended.
    template <typename Reply, typename Cookie>
    XcbReply<Reply> reply(Cookie cookie, xcb_generic_error_t** error = nullptr)
    {
        return XcbReply<Reply>(static_cast<Reply*>(waitForReply(cookie.sequence, error)));
    }
    // Waits until the server has handled every request sent so far; false
    // when the connection ended instead.
    bool sync();

    // The extensions this program uses were asked about when connecting, so
    // this never waits.
    bool hasExtension(xcb_extension_t* extension) const;
    // Whether a screen picture can be read: MIT-SHM is present or a core
    // GetImage of one pixel succeeds.
    bool canReadScreen();
    // The active RandR monitors in the server's order.
    Result<QList<RandrMonitor>> monitors() { return readRandrMonitors(*this); }

private:
    enum class Ending { none, stoppedAnswering, interrupted };

    X11Connection(UniqueHandle<xcb_connection_t, xcb_disconnect> connection, xcb_screen_t* screen);
    void* waitForReply(unsigned int sequence, xcb_generic_error_t** error);
    // Closes the socket, so that libxcb fails every later request at once.
    void end(Ending ending);

    UniqueHandle<xcb_connection_t, xcb_disconnect> m_connection;
    xcb_screen_t* m_screen;
    int m_interruption = -1;
    std::chrono::milliseconds m_replyLimit = kReplyLimit;
    Ending m_ended = Ending::none;
};
