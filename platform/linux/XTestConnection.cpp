/*
 * Queues fake key, button and pointer input on one X connection and finds keycodes through a
 * cached keyboard mapping. Each lookup first takes the waiting events, so a mapping change that
 * has already arrived resets the cache before it is consulted. The fake calls do not wait for the
 * server; sync() does.
 */
#include "platform/linux/XTestConnection.h"

#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

Result<std::unique_ptr<XTestConnection>> XTestConnection::open()
{
    auto connection = X11Connection::open({});
    if (!connection.ok())
        return connection.error();
    const bool hasXTest = connection.value().hasExtension(&xcb_test_id);
    return std::unique_ptr<XTestConnection>(new XTestConnection(std::move(connection).value(), hasXTest));
}

XTestConnection::XTestConnection(X11Connection connection, bool hasXTest)
    : m_connection(std::move(connection))
    , m_hasXTest(hasXTest)
    , m_symbols(xcb_key_symbols_alloc(m_connection.get()))
{
}

bool XTestConnection::canPostEvents() const
{
    return m_hasXTest && !m_connection.lost();
}

std::optional<xcb_keycode_t> XTestConnection::keycodeFor(xcb_keysym_t keysym)
{
    drainEvents();
    if (!m_symbols)
        return std::nullopt;
    // The symbol table fetches the mapping lazily inside the lookup below, so the read is counted
    // here: the first lookup after construction or a reset adds one, later ones add nothing.
    if (!std::exchange(m_symbolsFetched, true))
        ++m_keyboardMappingReads;
    const UniqueHandle<xcb_keycode_t, free> keycodes(xcb_key_symbols_get_keycode(m_symbols.get(), keysym));
    if (!keycodes || keycodes.get()[0] == XCB_NO_SYMBOL)
        return std::nullopt;
    // Column 0 is the symbol without modifiers. If keycode 10 gives the keysym only with Shift and
    // keycode 20 gives it plainly, this returns 20; with no plain match the first keycode, 10, is
    // the fallback.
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
        // The result is 1 only for a keyboard change; modifier and pointer button notices leave
        // the cached mapping and the read count alone.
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
    // The server handles one client's requests in order, so this reply proves that the earlier
    // ones are done. The focus it carries is thrown away.
    free(xcb_get_input_focus_reply(m_connection.get(), xcb_get_input_focus(m_connection.get()), nullptr));
}
