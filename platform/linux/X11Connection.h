#pragma once

#include "common/Result.h"
#include "common/UniqueHandle.h"
#include "platform/linux/RandrMonitors.h"

#include <QByteArray>

#include <xcb/xcb.h>

#include <cstdlib>

// A reply or event that XCB allocated for the caller.
template <typename T>
using XcbReply = UniqueHandle<T, std::free>;

// A connection to an X server and its default screen.
//
// Used by one thread at a time; disconnects when destroyed.
class X11Connection {
public:
    // An empty name means the DISPLAY environment variable.
    static Result<X11Connection> open(const QByteArray& displayName);

    xcb_connection_t* get() const { return m_connection.get(); }
    xcb_window_t root() const { return m_screen->root; }
    const xcb_screen_t& screen() const { return *m_screen; }
    bool lost() const { return xcb_connection_has_error(m_connection.get()) != 0; }

    bool hasExtension(xcb_extension_t* extension) const;
    // Whether a screen picture can be read: MIT-SHM is present or a core
    // GetImage of one pixel succeeds.
    bool canReadScreen() const;
    // The active RandR monitors in the server's order.
    Result<QList<RandrMonitor>> monitors() const { return readRandrMonitors(get(), root()); }

private:
    X11Connection(UniqueHandle<xcb_connection_t, xcb_disconnect> connection, xcb_screen_t* screen);

    UniqueHandle<xcb_connection_t, xcb_disconnect> m_connection;
    xcb_screen_t* m_screen;
};
