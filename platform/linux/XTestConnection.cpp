#include "platform/linux/XTestConnection.h"

#include <xcb/randr.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace {

using KeySymbols = UniqueHandle<xcb_key_symbols_t, xcb_key_symbols_free>;

constexpr quint32 kRandrMajor = 1;
// Monitors arrived with RandR 1.5.
constexpr quint32 kRandrMinor = 5;

} // namespace

Result<std::unique_ptr<XTestConnection>> XTestConnection::open()
{
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return TessalError{QStringLiteral("Could not connect to the X display.")};
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;

    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    // The server answers RandR requests by the version a client announced.
    free(xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, kRandrMajor, kRandrMinor), nullptr));
    return std::unique_ptr<XTestConnection>(new XTestConnection(connection, root, xtest && xtest->present));
}

XTestConnection::XTestConnection(xcb_connection_t* connection, xcb_window_t root, bool hasXTest)
    : m_connection(connection), m_root(root), m_hasXTest(hasXTest)
{
}

bool XTestConnection::canPostEvents() const
{
    return m_hasXTest && !xcb_connection_has_error(m_connection.get());
}

std::optional<xcb_keycode_t> XTestConnection::keycodeFor(xcb_keysym_t keysym) const
{
    const KeySymbols symbols(xcb_key_symbols_alloc(m_connection.get()));
    if (!symbols)
        return std::nullopt;
    const UniqueHandle<xcb_keycode_t, free> keycodes(xcb_key_symbols_get_keycode(symbols.get(), keysym));
    if (!keycodes || keycodes.get()[0] == XCB_NO_SYMBOL)
        return std::nullopt;
    for (const xcb_keycode_t* code = keycodes.get(); *code != XCB_NO_SYMBOL; ++code) {
        if (xcb_key_symbols_get_keysym(symbols.get(), *code, 0) == keysym)
            return *code;
    }
    return keycodes.get()[0];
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
    xcb_test_fake_input(m_connection.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, x, y, 0);
}

void XTestConnection::sync()
{
    free(xcb_get_input_focus_reply(m_connection.get(), xcb_get_input_focus(m_connection.get()), nullptr));
}
