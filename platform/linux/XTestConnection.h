#pragma once

#include "common/Result.h"
#include "common/UniqueHandle.h"
#include "platform/linux/X11Connection.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>
#include <xcb/xcb_keysyms.h>

#include <memory>
#include <optional>

// The X server connection that remote input posts its events on: fake key,
// button and pointer events through XTest, in root-window coordinates, and the
// keyboard mapping they need.
//
// Main thread only. Owns the connection; the input services that use it hold
// a reference and must not outlive it.
class XTestConnection {
public:
    // Connects to the display named by DISPLAY.
    static Result<std::unique_ptr<XTestConnection>> open();

    xcb_connection_t* get() const { return m_connection.get(); }
    xcb_window_t root() const { return m_connection.root(); }
    // The active RandR monitors in the server's order.
    Result<QList<RandrMonitor>> monitors() { return m_connection.monitors(); }
    // XTest is present and the connection still works.
    bool canPostEvents() const;

    // The first keycode that produces the keysym without modifiers, else the
    // first that produces it at all. The keyboard mapping is read once and
    // again only after the server tells of a change to it.
    std::optional<xcb_keycode_t> keycodeFor(xcb_keysym_t keysym);
    // How often the keyboard mapping was read from the server.
    int keyboardMappingReads() const { return m_keyboardMappingReads; }
    void fakeKey(xcb_keycode_t keycode, bool press);
    void fakeButton(quint8 button, bool press);
    // Moves the pointer to a root-window position.
    void fakeMotion(qint16 x, qint16 y);
    // Waits until the server has handled every request sent so far.
    void sync();

private:
    XTestConnection(X11Connection connection, bool hasXTest);

    // Takes the events the server sends every client (mapping changes among
    // them); nothing else is asked for, so none would be read otherwise.
    void drainEvents();

    X11Connection m_connection;
    bool m_hasXTest;
    // Fetches the mapping lazily, on the first lookup after it was made or reset.
    UniqueHandle<xcb_key_symbols_t, xcb_key_symbols_free> m_symbols;
    bool m_symbolsFetched = false;
    int m_keyboardMappingReads = 0;
};
