/*
 * Drives RemoteInput with the messages a remote client would send and checks what arrives at a
 * real X server. Input goes from RemoteInput through the poster and one XTest connection to the
 * server, which delivers it to TestWindow, a separate client that records it. The test slots share
 * the objects built in initTestCase(), so each one drains the recorded events before it ends.
 * After posting, a test calls sync() and then take(); without that order events could still be on
 * their way. The restart test has to stay last, because the server the other tests use is gone
 * after it.
 */
#include "input/RemoteInput.h"
#include "platform/linux/DesktopWorkspaceLauncher.h"
#include "platform/linux/x11/RandrDisplayLayout.h"
#include "platform/linux/x11/X11Desktop.h"
#include "platform/linux/x11/XTestAccessibilityTrust.h"
#include "platform/linux/x11/XTestConnection.h"
#include "platform/linux/x11/XTestEventPoster.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QScopeGuard>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/randr.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <tuple>

// Runs under tests/integration/with-xvfb: a private 1920x1080 Xvfb with XTest and RandR.

namespace {

using namespace std::chrono_literals;

// A second client of the server that covers the screen with a window, takes
// the keyboard focus and records what reaches it, with each key's keysym as
// the keyboard mapping gives it at the moment of recording.
class TestWindow {
public:
    struct Received {
        quint8 type;
        // The button number for button events, 0 for keys, whose keycode may be a borrowed one and
        // says nothing stable.
        quint8 detail;
        qint16 x;
        qint16 y;
        // Modifiers and buttons as they were just before the event, as X defines it. A button's
        // release therefore carries that button's own mask, while its press doesn't.
        quint16 state;
        // 0 for button events.
        xcb_keysym_t keysym;
        bool operator==(const Received&) const = default;
    };

    TestWindow() : m_connection(xcb_connect(nullptr, nullptr))
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c())).data;
        m_root = screen->root;
        m_window = xcb_generate_id(c());
        // The values have to follow the order of the mask bits: override-redirect first, then the
        // event mask. Motion isn't selected, so pointer moves never show up in take(); tests read
        // them with pointer().
        const quint32 values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE
                                         | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        // At the origin and without a border, so event_x and event_y equal screen pixels and can
        // be compared with positions computed from the display size.
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c(), m_window);
        // Key events go to the focus window. The server refuses the focus for a window that isn't
        // viewable, so mapping has to come first.
        xcb_set_input_focus(c(), XCB_INPUT_FOCUS_POINTER_ROOT, m_window, XCB_CURRENT_TIME);
        roundTrip();
    }

    xcb_connection_t* c() const { return m_connection.get(); }
    bool ok() const { return !xcb_connection_has_error(c()); }

    // Everything that reached the window so far; call after the poster's sync().
    QList<Received> take()
    {
        // The server answers in order, so once this reply is in, the events it sent to this client
        // earlier are in too, and the polling loop below finds them without waiting.
        roundTrip();
        // Built anew for each call, so keysyms come from the present mapping. A keycode remapped
        // between the key press and take() would be reported with its new keysym, which is why
        // tests take typed text before its keycodes are given back.
        const UniqueHandle<xcb_key_symbols_t, xcb_key_symbols_free> symbols(xcb_key_symbols_alloc(c()));
        QList<Received> received;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c())) {
            const UniqueHandle<xcb_generic_event_t, free> owned(event);
            // The top bit only marks events sent with SendEvent.
            const quint8 type = event->response_type & 0x7f;
            // Key press, key release, button press and button release are the consecutive types 2
            // to 5; others, such as mapping changes, are dropped.
            if (type < XCB_KEY_PRESS || type > XCB_BUTTON_RELEASE)
                continue;
            // Key and button events share one layout.
            const auto* input = reinterpret_cast<const xcb_key_press_event_t*>(event);
            const bool key = type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE;
            received.append({type, key ? quint8(0) : input->detail, input->event_x, input->event_y, input->state,
                             key ? xcb_key_symbols_get_keysym(symbols.get(), input->detail, 0) : 0});
        }
        return received;
    }

    QPoint pointer()
    {
        const UniqueHandle<xcb_query_pointer_reply_t, free> reply(
            xcb_query_pointer_reply(c(), xcb_query_pointer(c(), m_root), nullptr));
        // No pixel has a negative position, so a failed query can't pass for a real one.
        return reply ? QPoint(reply->root_x, reply->root_y) : QPoint(-1, -1);
    }

    // Keycodes the mapping leaves without any keysym.
    QList<xcb_keycode_t> emptyKeycodeList()
    {
        const xcb_setup_t* setup = xcb_get_setup(c());
        const UniqueHandle<xcb_get_keyboard_mapping_reply_t, free> mapping(xcb_get_keyboard_mapping_reply(
            c(), xcb_get_keyboard_mapping(c(), setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
            nullptr));
        // Kept for setKeysyms(), which writes as many columns as were read here; call this method
        // before that one.
        m_keysymsPerKeycode = mapping->keysyms_per_keycode;
        const int per = m_keysymsPerKeycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        // The reply is one flat array of `per` keysyms for each keycode, beginning at min_keycode.
        // With 7 columns and a min_keycode of 8, i = 2 covers entries 14 to 20 and stands for
        // keycode 10.
        const int codes = xcb_get_keyboard_mapping_keysyms_length(mapping.get()) / per;
        QList<xcb_keycode_t> empty;
        for (int i = 0; i < codes; ++i) {
            if (std::all_of(keysyms + i * per, keysyms + (i + 1) * per, [](xcb_keysym_t k) { return k == 0; }))
                empty.append(xcb_keycode_t(setup->min_keycode + i));
        }
        return empty;
    }

    int emptyKeycodes() { return int(emptyKeycodeList().size()); }

    // Gives each keycode a keysym of its own (0 empties it again), as another
    // program that remaps keys would.
    void setKeysyms(const QList<xcb_keycode_t>& keycodes, xcb_keysym_t first)
    {
        for (qsizetype i = 0; i < keycodes.size(); ++i) {
            // Fills all columns alike, so Shift makes no difference. From 0x0100e000 the third
            // keycode gets 0x0100e002; a `first` of 0 writes 0 to every keycode instead of
            // counting up.
            const QList<xcb_keysym_t> columns(m_keysymsPerKeycode, first ? first + xcb_keysym_t(i) : 0);
            xcb_change_keyboard_mapping(c(), 1, keycodes[i], quint8(m_keysymsPerKeycode), columns.constData());
        }
        roundTrip();
    }

    // The identifier of the first RandR monitor: its first output, else its name.
    quint32 firstMonitor()
    {
        const UniqueHandle<xcb_randr_get_monitors_reply_t, free> reply(
            xcb_randr_get_monitors_reply(c(), xcb_randr_get_monitors(c(), m_root, 1), nullptr));
        // 0 stands for no monitor; trustAndDisplayBounds() checks that it isn't returned.
        if (!reply || reply->nMonitors == 0)
            return 0;
        const xcb_randr_monitor_info_t* monitor = xcb_randr_get_monitors_monitors_iterator(reply.get()).data;
        return xcb_randr_monitor_info_outputs_length(monitor) > 0 ? xcb_randr_monitor_info_outputs(monitor)[0]
                                                                   : monitor->name;
    }

private:
    // A request with a reply makes the server work through everything this client sent before. The
    // reply itself is unused, and freeing a null one does nothing.
    void roundTrip() { free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)); }

    UniqueHandle<xcb_connection_t, xcb_disconnect> m_connection;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
    int m_keysymsPerKeycode = 1;
};

using Received = TestWindow::Received;

// Typed like the fields of Received, so that comparisons have the same type on both sides.
constexpr quint8 kKeyPress = XCB_KEY_PRESS;
constexpr quint8 kKeyRelease = XCB_KEY_RELEASE;
constexpr quint8 kPress = XCB_BUTTON_PRESS;
constexpr quint8 kRelease = XCB_BUTTON_RELEASE;
constexpr quint16 kControlMask = XCB_MOD_MASK_CONTROL;
constexpr quint16 kAltMask = XCB_MOD_MASK_1;
constexpr quint16 kButton1Mask = XCB_BUTTON_MASK_1;

// The action travels in `text`, and the name of a key or shortcut, or the text to type, in `mid`.
// For pointer actions x and y are fractions of the display from 0 to 1; a scroll has only y, an
// amount in pixels.
SessionMessage input(const char* action, std::optional<double> x = {}, std::optional<double> y = {},
                     std::optional<QString> mid = {})
{
    SessionMessage m = SessionMessage::ofKind(QStringLiteral("input"));
    m.text = QString::fromLatin1(action);
    m.x = x;
    m.y = y;
    m.mid = std::move(mid);
    return m;
}

// The keysyms of the key presses, in order.
QList<xcb_keysym_t> pressedKeysyms(const QList<Received>& received)
{
    QList<xcb_keysym_t> keysyms;
    // Releases are left out, so each stroke counts once, but modifier presses are included.
    for (const Received& r : received) {
        if (r.type == kKeyPress)
            keysyms.append(r.keysym);
    }
    return keysyms;
}

// How a person writes the chord of these keysyms: "Control-Alt-Right".
QString chordName(const QList<xcb_keysym_t>& keysyms)
{
    static const QHash<xcb_keysym_t, QString> kNames{{0xffe3, QStringLiteral("Control")},
                                                     {0xffe9, QStringLiteral("Alt")},
                                                     {0xff51, QStringLiteral("Left")},
                                                     {0xff53, QStringLiteral("Right")}};
    QStringList names;
    // An unknown keysym becomes "?", which makes the comparison with the status text fail instead
    // of passing unnoticed.
    for (xcb_keysym_t keysym : keysyms)
        names.append(kNames.value(keysym, QStringLiteral("?")));
    return names.join(u'-');
}

} // namespace

class XTestInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // When a check in initTestCase() fails, Qt Test runs none of the other slots, so they can
        // rely on the objects made here.
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run me through tests/integration/with-xvfb");
        auto opened = XTestConnection::open();
        QVERIFY2(opened.ok(), qPrintable(opened.ok() ? QString() : opened.error().message));
        m_x = std::move(opened).value();
        m_window = std::make_unique<TestWindow>();
        QVERIFY(m_window->ok());
        m_poster = std::make_unique<XTestEventPoster>(*m_x);
        m_layout = std::make_unique<RandrDisplayLayout>(*m_x);
        m_trust = std::make_unique<XTestAccessibilityTrust>(*m_x);
        m_workspace = std::make_unique<DesktopWorkspaceLauncher>(X11Desktop::superKeyTap(*m_x));
        // Built from the four objects before it, which in turn were given the connection;
        // cleanupTestCase() takes them down in the opposite order.
        m_input = std::make_unique<RemoteInput>(*m_poster, *m_layout, *m_trust, *m_workspace);
        m_input->setDisplayID(m_window->firstMonitor());
        m_input->setEnabled(true);
    }

    void cleanupTestCase()
    {
        // Users go before what they were built from, the connection last. After the restart test
        // this runs with no server left, as that test stops its replacement too.
        m_input.reset();
        m_workspace.reset();
        m_trust.reset();
        m_layout.reset();
        m_poster.reset();
        m_window.reset();
        m_x.reset();
    }

    void trustAndDisplayBounds()
    {
        QVERIFY(m_trust->isTrusted());
        const quint32 monitor = m_window->firstMonitor();
        QVERIFY(monitor != 0);
        QCOMPARE(m_layout->activeDisplayBounds(monitor), std::optional(QRectF(0, 0, 1920, 1080)));
        // One past the only monitor's identifier names no monitor, which must give no bounds
        // rather than those of some default display.
        QCOMPARE(m_layout->activeDisplayBounds(monitor + 1), std::nullopt);
    }

    void movesAndClicks()
    {
        m_input->apply(input("move", 1.0, 1.0));
        sync();
        // 1.0 means the last pixel, not the width: 1.0 * 1919 and 1.0 * 1079.
        QCOMPARE(m_window->pointer(), QPoint(1919, 1079));

        // 0.25 * 1919 = 479.75 and 0.5 * 1079 = 539.5 round to the nearest pixel.
        m_input->apply(input("click", 0.25, 0.5));
        m_input->apply(input("rightClick", 0.0, 0.0));
        sync();
        QCOMPARE(m_input->status(), QStringLiteral("Posted rightClick to the desktop"));
        QCOMPARE(m_window->take(), QList<Received>({{kPress, 1, 480, 540, 0, 0},
                                                    {kRelease, 1, 480, 540, kButton1Mask, 0},
                                                    {kPress, 3, 0, 0, 0, 0},
                                                    {kRelease, 3, 0, 0, XCB_BUTTON_MASK_3, 0}}));
        QCOMPARE(m_window->pointer(), QPoint(0, 0));
    }

    void dragsWithOneRelease()
    {
        m_input->apply(input("dragStart", 0.0, 0.0));
        m_input->apply(input("dragMove", 0.5, 0.5));
        sync();
        // 0.5 * 1919 = 959.5 and 0.5 * 1079 = 539.5, both rounded up.
        QCOMPARE(m_window->pointer(), QPoint(960, 540));
        m_input->apply(input("dragEnd", 1.0, 0.0));
        // The drag has already ended, so this must not release the button a second time; the list
        // below has just one release.
        m_input->releaseDrag();
        sync();
        QCOMPARE(m_window->take(), QList<Received>({{kPress, 1, 0, 0, 0, 0}, {kRelease, 1, 1919, 0, kButton1Mask, 0}}));
    }

    void scrollsInWheelClicks()
    {
        // Two clicks up, then 45 pixels down: one click now and the rest with the next 15.
        m_input->apply(input("move", 0.0, 0.0));
        // A wheel click stands for 30 pixels: 60 gives two clicks of button 4, and -45 gives one
        // of button 5 with 15 left over.
        m_input->apply(input("scroll", {}, 60.0));
        m_input->apply(input("scroll", {}, -45.0));
        sync();
        QCOMPARE(m_window->take(), QList<Received>({{kPress, 4, 0, 0, 0, 0},
                                                    {kRelease, 4, 0, 0, XCB_BUTTON_MASK_4, 0},
                                                    {kPress, 4, 0, 0, 0, 0},
                                                    {kRelease, 4, 0, 0, XCB_BUTTON_MASK_4, 0},
                                                    {kPress, 5, 0, 0, 0, 0},
                                                    {kRelease, 5, 0, 0, XCB_BUTTON_MASK_5, 0}}));
        // 15 left over and 15 more make 30, so one click: a press and a release.
        m_input->apply(input("scroll", {}, -15.0));
        sync();
        QCOMPARE(m_window->take().size(), 2);
    }

    // A scroll too small for a click is not carried into the next session.
    void scrollAmountsEndWithTheSession()
    {
        m_input->apply(input("move", 0.0, 0.0));
        m_input->apply(input("scroll", {}, 20.0));
        sync();
        QVERIFY(m_window->take().isEmpty());
        m_input->sessionEnded();
        // Had the first 20 pixels been carried over, these would make 40 and cause a click.
        // Starting from 0 they stay below 30, and the 10 that follow complete it.
        m_input->apply(input("scroll", {}, 20.0));
        sync();
        QVERIFY(m_window->take().isEmpty());
        m_input->apply(input("scroll", {}, 10.0));
        sync();
        QCOMPARE(m_window->take().size(), 2);
    }

    // Keys look up the keyboard mapping read once; another client changing
    // the keyboard makes the next key read it again.
    void keyboardMappingIsReadOnceUntilItChanges()
    {
        // The first fake keys may switch the server's core keyboard to the
        // XTEST device, which it announces as a mapping change too: settle first.
        for (int i = 0; i < 2; ++i) {
            m_input->apply(input("key", {}, {}, QStringLiteral("return")));
            sync();
        }
        m_window->take();
        const int reads = m_x->keyboardMappingReads();
        QVERIFY(reads >= 1);
        for (int i = 0; i < 10; ++i)
            m_input->apply(input("key", {}, {}, i % 2 ? QStringLiteral("tab") : QStringLiteral("escape")));
        sync();
        // Shows that all ten keys really arrived; otherwise an unchanged read count would prove
        // nothing.
        QCOMPARE(pressedKeysyms(m_window->take()).size(), 10);
        QCOMPARE(m_x->keyboardMappingReads(), reads);

        // Another client writes one keycode's mapping back unchanged: every client hears of a change.
        xcb_connection_t* other = m_window->c();
        const xcb_setup_t* setup = xcb_get_setup(other);
        const xcb_keycode_t keycode = setup->max_keycode;
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> mapping(
            xcb_get_keyboard_mapping_reply(other, xcb_get_keyboard_mapping(other, keycode, 1), nullptr), &free);
        QVERIFY(mapping);
        xcb_change_keyboard_mapping(other, 1, keycode, mapping->keysyms_per_keycode,
                                    xcb_get_keyboard_mapping_keysyms(mapping.get()));
        // Waits until the server has handled the change and sent out its notice. The sync() after
        // it then brings that notice in on the input's own connection before the next key is
        // looked up.
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        sync();

        m_input->apply(input("key", {}, {}, QStringLiteral("return")));
        sync();
        QCOMPARE(m_x->keyboardMappingReads(), reads + 1);
        QCOMPARE(pressedKeysyms(m_window->take()), QList<xcb_keysym_t>{0xff0d});
    }

    void keysAndEditingShortcuts()
    {
        m_input->apply(input("key", {}, {}, QStringLiteral("return")));
        m_input->apply(input("key", {}, {}, QStringLiteral("delete")));
        m_input->apply(input("shortcut", {}, {}, QStringLiteral("copy")));
        sync();
        const QList<Received> received = m_window->take();
        // Control shows up twice because each half of the shortcut is wrapped separately: Control
        // down, c down, Control up, then Control down, c up, Control up. With two events each for
        // the two plain keys that makes 10.
        QCOMPARE(pressedKeysyms(received), QList<xcb_keysym_t>({0xff0d, 0xff08, 0xffe3, 'c', 0xffe3}));
        // The shortcut's key goes down and up with Control held.
        QCOMPARE(received.size(), 10);
        QCOMPARE(received[5].keysym, xcb_keysym_t('c'));
        QCOMPARE(received[5].state, kControlMask);
        QCOMPARE(received[7].type, kKeyPress);
        QCOMPARE(received[8].type, kKeyRelease);
        QCOMPARE(received[8].keysym, xcb_keysym_t('c'));
        QCOMPARE(received[8].state, kControlMask);
    }

    void typesCharactersOutsideTheKeymap()
    {
        const int emptyBefore = m_window->emptyKeycodes();
        // An accented letter, a letter needing Shift, a symbol and an emoji, none of them on a plain US keymap.
        m_input->apply(input("text", {}, {}, QStringLiteral("Hé€\U0001F600é")));
        sync();
        // Has to run before the borrowed keycodes are emptied, since take() looks the keysyms up
        // in the present mapping.
        const QList<Received> received = m_window->take();
        // Latin-1 characters are their own keysyms, so é is 0xe9. Others are 0x01000000 plus the
        // code point: U+20AC gives 0x010020ac and U+1F600 gives 0x0101f600.
        QCOMPARE(pressedKeysyms(received), QList<xcb_keysym_t>({'H', 0xe9, 0x010020ac, 0x0101f600, 0xe9}));
        // Even the capital H comes without Shift, because the borrowed keycode carries the
        // finished character. Five characters are thus exactly ten events.
        for (const Received& r : received)
            QCOMPARE(r.state, quint16(0));
        QCOMPARE(received.size(), 10);
        // The borrowed keycodes are emptied again.
        QTRY_COMPARE_WITH_TIMEOUT(m_window->emptyKeycodes(), emptyBefore, 10000);
    }

    // Characters already sent keep their keycodes: room is made between
    // texts, and a text that cannot get a keycode for every character is not
    // typed at all.
    void keycodesRunningOutNeverRebindATextMidway()
    {
        const QList<xcb_keycode_t> empty = m_window->emptyKeycodeList();
        QVERIFY(empty.size() > 2);
        const QList<xcb_keycode_t> occupied = empty.mid(2);
        m_window->setKeysyms(occupied, 0x0100e000); // private-use characters fill all but two
        QCOMPARE(m_window->emptyKeycodes(), 2);

        // Takes each text before the next is typed; a later text may rebind the same keycodes, and
        // the earlier keys would then be read as its characters.
        const auto typed = [this](const char* text) {
            m_input->apply(input("text", {}, {}, QString::fromLatin1(text)));
            sync();
            return pressedKeysyms(m_window->take());
        };
        QCOMPARE(typed("ab"), QList<xcb_keysym_t>({'a', 'b'}));
        // Both keycodes are still held for "ab"; they are emptied before this text, not during it.
        QCOMPARE(typed("cd"), QList<xcb_keysym_t>({'c', 'd'}));
        // Three different characters can't fit into two keycodes, so not even "ef" may appear.
        QCOMPARE(typed("efg"), QList<xcb_keysym_t>());
        // The refused text must not spoil the next one: two characters fit again.
        QCOMPARE(typed("dc"), QList<xcb_keysym_t>({'d', 'c'}));

        // Gives the keycodes back for later tests. The full count returns only once the two
        // borrowed by the last text are emptied as well, hence the wait.
        m_window->setKeysyms(occupied, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_window->emptyKeycodes(), int(empty.size()), 10000);
    }

    void systemShortcutsBecomeDesktopChords()
    {
        m_input->apply(input("shortcut", {}, {}, QStringLiteral("spotlight")));
        sync();
        const QList<Received> spotlight = m_window->take();
        QCOMPARE(pressedKeysyms(spotlight), QList<xcb_keysym_t>({0xffe9, 0xffbf}));
        QCOMPARE(spotlight[1].state, kAltMask);

        // The status names the chord that reached the window.
        for (const auto& [shortcut, arrow, which] : {std::tuple{"nextDesktop", xcb_keysym_t(0xff53), "next"},
                                                     std::tuple{"previousDesktop", xcb_keysym_t(0xff51), "previous"}}) {
            m_input->apply(input("shortcut", {}, {}, QString::fromLatin1(shortcut)));
            sync();
            const QList<Received> received = m_window->take();
            const QList<xcb_keysym_t> pressed = pressedKeysyms(received);
            QCOMPARE(pressed, QList<xcb_keysym_t>({0xffe3, 0xffe9, arrow}));
            const auto arrowPress = std::find_if(received.cbegin(), received.cend(), [arrow](const Received& r) {
                return r.type == kKeyPress && r.keysym == arrow;
            });
            // The comparison of `pressed` above has proved that the arrow's press is in the list,
            // so the iterator can be dereferenced.
            QCOMPARE(arrowPress->state, quint16(kControlMask | kAltMask));
            // The expected name is built from the keysyms that arrived, for example "Posted
            // Control-Alt-Right for next desktop", so the status and the posted chord can't drift
            // apart.
            QCOMPARE(m_input->status(),
                     QStringLiteral("Posted %1 for %2 desktop").arg(chordName(pressed), QLatin1StringView(which)));
        }

        m_input->apply(input("shortcut", {}, {}, QStringLiteral("showWindows")));
        sync();
        QCOMPARE(m_input->status(), QStringLiteral("Requested the window overview"));
        QCOMPARE(pressedKeysyms(m_window->take()), QList<xcb_keysym_t>({0xffeb}));
    }

    void defaultTerminalAndOpening()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString alternative = folder.filePath(QStringLiteral("x-terminal-emulator"));
        QVERIFY(QFile::link(QStringLiteral("/bin/true"), alternative));
        DesktopWorkspaceLauncher launcher(X11Desktop::superKeyTap(*m_x), alternative);
        const std::optional<QString> terminal = launcher.defaultTerminal();
        // The link is followed to its end: where /bin is itself a link to /usr/bin, the result is
        // /usr/bin/true.
        QCOMPARE(terminal, std::optional(QFileInfo(QStringLiteral("/bin/true")).canonicalFilePath()));
        QVERIFY(launcher.openApplication(*terminal));

        DesktopWorkspaceLauncher without(X11Desktop::superKeyTap(*m_x), folder.filePath(QStringLiteral("missing")));
        QCOMPARE(without.defaultTerminal(), std::nullopt);
        QVERIFY(!without.openApplication(folder.filePath(QStringLiteral("missing"))));
    }

    // Last: it ends the X server and starts another on the same display.
    void inputReconnectsAfterTheServerRestarts()
    {
        const pid_t server = pid_t(qEnvironmentVariableIntValue("TESSAL_XVFB_PID"));
        // An unset or malformed variable reads as 0, and kill() with 0 would signal this test's
        // whole process group.
        QVERIFY2(server > 0, "with-xvfb tells the server's process id");
        const QByteArray display = qgetenv("DISPLAY");
        // For the display ":99" this is /tmp/.X11-unix/X99.
        const QString socket = QStringLiteral("/tmp/.X11-unix/X") + QString::fromLatin1(display.mid(1));
        // Characters typed on the old server stay bound there until it goes.
        auto poster = std::make_unique<XTestEventPoster>(*m_x, std::chrono::hours(1));
        auto remote = std::make_unique<RemoteInput>(*poster, *m_layout, *m_trust, *m_workspace);
        remote->setDisplayID(m_window->firstMonitor());
        remote->setEnabled(true);
        remote->apply(input("text", {}, {}, QStringLiteral("\u00e6\u20ac")));
        sync();
        m_window.reset();
        QCOMPARE(::kill(server, SIGTERM), 0);
        // The replacement uses the same display number, so it can start only after the old server
        // has let go of it.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(socket), 10000);

        // Without a server a command fails at once.
        remote->apply(input("move", 0.5, 0.5));
        QVERIFY(!m_trust->isTrusted());

        // -noreset: the server would otherwise reset when the probe below
        // disconnects, and refuse the window connecting meanwhile.
        QProcess replacement;
        replacement.start(QStringLiteral("Xvfb"), {QString::fromLatin1(display), QStringLiteral("-screen"),
                                                   QStringLiteral("0"), QStringLiteral("1920x1080x24"),
                                                   QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                   QStringLiteral("+extension"), QStringLiteral("XTEST"),
                                                   QStringLiteral("-noreset")});
        // Declared after the process, so it runs before the process object is destroyed, also when
        // a check below fails and returns early.
        const auto stopReplacement = qScopeGuard([&replacement] {
            replacement.terminate();
            replacement.waitForFinished(10000);
        });
        QTRY_VERIFY_WITH_TIMEOUT(X11Connection::open({}).ok(), 10000);
        m_window = std::make_unique<TestWindow>();
        QVERIFY(m_window->ok());
        // Another program now uses the keycodes the old server had bound.
        const QList<xcb_keycode_t> taken = m_window->emptyKeycodeList().mid(0, 2);
        // The two keycodes get 'a' and 'b', so they no longer count as empty in the next line.
        m_window->setKeysyms(taken, 'a');
        const int empty = m_window->emptyKeycodes();

        // Asked again (once a second at most), the input connects anew.
        QTRY_VERIFY_WITH_TIMEOUT(m_trust->isTrusted(), 10000);
        remote->apply(input("click", 0.5, 0.5));
        sync();
        QCOMPARE(m_window->pointer(), QPoint(960, 540));
        QCOMPARE(m_window->take(),
                 QList<Received>({{kPress, 1, 960, 540, 0, 0}, {kRelease, 1, 960, 540, kButton1Mask, 0}}));
        // Goes before the poster it was built on. Destroying the poster must not empty the
        // keycodes it had borrowed on the old server, because on this one they belong to another
        // program; if it did, the count below would be higher than before.
        remote.reset();
        poster.reset();
        sync();
        QCOMPARE(m_window->emptyKeycodes(), empty);
    }

private:
    // Waits for the server to have processed what was posted on the input's connection; take() and
    // pointer() use another connection, so its order alone guarantees them nothing.
    void sync() { m_x->sync(); }

    // Declared in the order they are built, so destruction in reverse order is right even without
    // cleanupTestCase().
    std::unique_ptr<XTestConnection> m_x;
    std::unique_ptr<TestWindow> m_window;
    std::unique_ptr<XTestEventPoster> m_poster;
    std::unique_ptr<RandrDisplayLayout> m_layout;
    std::unique_ptr<XTestAccessibilityTrust> m_trust;
    std::unique_ptr<DesktopWorkspaceLauncher> m_workspace;
    std::unique_ptr<RemoteInput> m_input;
};

// The QTRY checks and QProcess need an application object with an event loop, but no GUI.
QTEST_GUILESS_MAIN(XTestInputTest)
#include "tst_XTestInput.moc"
