#include "platform/linux/x11/XTestConnection.h"

#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

Result<std::unique_ptr<XTestConnection>> XTestConnection::open()
{
    auto connection = X11Connection::open({});
    if (!connection.ok())
        return connection.error();
    return std::unique_ptr<XTestConnection>(new XTestConnection(std::move(connection).value()));
}

XTestConnection::XTestConnection(X11Connection connection) : m_connection(std::move(connection))
{
    startAfresh();
}

void XTestConnection::startAfresh()
{
    ++m_connectionNumber;
    m_hasXTest = m_connection.hasExtension(&xcb_test_id);
    // Asks for the keyboard mapping at once; the first lookup waits for it within the reply limit.
    m_symbols.reset(xcb_key_symbols_alloc(m_connection.get()));
    m_symbolsFetched = false;
}

bool XTestConnection::canPostEvents()
{
    reconnectIfLost();
    return m_hasXTest && !m_connection.lost();
}

void XTestConnection::reconnectIfLost()
{
    drainEvents();
    const auto now = std::chrono::steady_clock::now();
    if (!m_connection.lost() || now < m_nextReconnect)
        return;
    m_nextReconnect = now + kReconnectSpacing;
    auto connection = X11Connection::open({});
    if (!connection.ok())
        return;
    // The key symbols read through the connection they were made with.
    m_symbols.reset();
    m_connection = std::move(connection).value();
    startAfresh();
}

XcbReply<xcb_get_keyboard_mapping_reply_t> XTestConnection::keyboardMapping(xcb_keycode_t first, quint8 count)
{
    return m_connection.reply<xcb_get_keyboard_mapping_reply_t>(
        xcb_get_keyboard_mapping(m_connection.get(), first, count));
}

std::optional<xcb_keycode_t> XTestConnection::keycodeFor(xcb_keysym_t keysym)
{
    drainEvents();
    if (!m_symbols)
        return std::nullopt;
    if (!std::exchange(m_symbolsFetched, true)) {
        ++m_keyboardMappingReads;
        // The mapping was asked for when the symbols were made or refreshed;
        // once this bounded round trip is back, its reply is here too and the
        // lookups below do not wait.
        if (!m_connection.sync())
            return std::nullopt;
    }
    const UniqueHandle<xcb_keycode_t, free> keycodes(xcb_key_symbols_get_keycode(m_symbols.get(), keysym));
    if (!keycodes || keycodes.get()[0] == XCB_NO_SYMBOL)
        return std::nullopt;
    for (const xcb_keycode_t* code = keycodes.get(); *code != XCB_NO_SYMBOL; ++code) {
        if (xcb_key_symbols_get_keysym(m_symbols.get(), *code, 0) == keysym)
            return *code;
    }
    return keycodes.get()[0];
}

void XTestConnection::drainEvents()
{
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection.get())) {
        const UniqueHandle<xcb_generic_event_t, free> owned(event);
        // Resets the cached mapping when the keyboard's changed.
        if ((event->response_type & 0x7f) != XCB_MAPPING_NOTIFY || !m_symbols)
            continue;
        auto* notify = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        if (xcb_refresh_keyboard_mapping(m_symbols.get(), notify) == 1)
            m_symbolsFetched = false;
    }
}

void XTestConnection::fakeKey(xcb_keycode_t keycode, bool press)
{
    xcb_test_fake_input(m_connection.get(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
}

void XTestConnection::fakeButton(quint8 button, bool press)
{
    xcb_test_fake_input(m_connection.get(), press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
}

void XTestConnection::fakeMotion(qint16 x, qint16 y)
{
    // detail 0: absolute coordinates on the given root window.
    xcb_test_fake_input(m_connection.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_connection.root(), x, y, 0);
}

void XTestConnection::sync()
{
    m_connection.sync();
}
