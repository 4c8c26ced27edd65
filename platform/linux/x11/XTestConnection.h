#pragma once

#include "common/Result.h"
#include "common/UniqueHandle.h"
#include "platform/linux/x11/X11Connection.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <memory>
#include <optional>

// The X server connection that remote input posts its events on: fake key,
// button and pointer events through XTest, in root-window coordinates, and the
// keyboard mapping they need. A lost connection (the X server restarted) is
// made again when asked whether events can be posted, at most once per
// kReconnectSpacing; every reply is waited for within X11Connection's limits,
// so a hung server costs a command at most that long, never the host.
//
// Main thread only. Owns the connection; the input services that use it hold
// a reference and must not outlive it.
class XTestConnection {
public:
    static constexpr std::chrono::seconds kReconnectSpacing{1};

    // Connects to the display named by DISPLAY.
    static Result<std::unique_ptr<XTestConnection>> open();

    xcb_connection_t* get() const { return m_connection.get(); }
    xcb_window_t root() const { return m_connection.root(); }
    // The active RandR monitors in the server's order.
    Result<QList<RandrMonitor>> monitors() { return m_connection.monitors(); }
    // XTest is present and the connection works, made again if it was lost.
    bool canPostEvents();
    // Counts the connections made: what a caller keeps about the server (keys
    // it bound) belongs to the connection it was made on.
    int connectionNumber() const { return m_connectionNumber; }
    // The keysyms of `count` keycodes from `first`; null when the server did not answer.
    XcbReply<xcb_get_keyboard_mapping_reply_t> keyboardMapping(xcb_keycode_t first, quint8 count);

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
    explicit XTestConnection(X11Connection connection);
    void reconnectIfLost();
    // Starts afresh on the connection: XTest looked up, the keyboard mapping asked for.
    void startAfresh();

    // Takes the events the server sends every client (mapping changes among
    // them); nothing else is asked for, so none would be read otherwise.
    void drainEvents();

    X11Connection m_connection;
    bool m_hasXTest = false;
    int m_connectionNumber = 0;
    std::chrono::steady_clock::time_point m_nextReconnect;
    // Fetches the mapping lazily, on the first lookup after it was made or reset.
    UniqueHandle<xcb_key_symbols_t, xcb_key_symbols_free> m_symbols;
    bool m_symbolsFetched = false;
    int m_keyboardMappingReads = 0;
};
