// VirtualKeymap on keymaps xkbcommon compiles from the us and de layouts:
// the evdev key and modifiers that make a keysym, spare keys bound for
// characters a layout lacks and their limits, and the modifier state that
// pressed keys give. Every key is checked against a keymap the test compiles
// itself from text(), as the receiving application would.
#include "platform/linux/wlroots/VirtualKeymap.h"

#include <QTest>

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-names.h>

using KeysymCalls = QList<QList<uint>>;

namespace {

using Context = UniqueHandle<xkb_context, xkb_context_unref>;
using Keymap = UniqueHandle<xkb_keymap, xkb_keymap_unref>;
using State = UniqueHandle<xkb_state, xkb_state_unref>;

// XKB keycodes are evdev codes plus 8.
constexpr xkb_keycode_t kEvdevOffset = 8;
constexpr char kLayoutVariable[] = "XKB_DEFAULT_LAYOUT";

constexpr uint kEacute = XKB_KEY_eacute;
// Outside Latin-1 the poster sends 0x01000000 + the code point.
constexpr uint kEuro = 0x01000000 + 0x20ac;
constexpr uint kGrinningFace = 0x01000000 + 0x1f600;
constexpr uint kNtilde = XKB_KEY_ntilde;

// Sets the layout xkbcommon picks for one test and puts the previous one back.
class ScopedLayout {
public:
    explicit ScopedLayout(const QByteArray& layout) : m_previous(qgetenv(kLayoutVariable))
    {
        qputenv(kLayoutVariable, layout);
    }
    ~ScopedLayout() { qputenv(kLayoutVariable, m_previous); }

private:
    QByteArray m_previous;
};

// Null, with the reason logged, when no keymap compiles.
std::unique_ptr<VirtualKeymap> created(std::optional<int> spareLimit = std::nullopt)
{
    auto result = VirtualKeymap::create(spareLimit);
    if (!result) {
        qWarning("%s", qPrintable(result.error().message));
        return nullptr;
    }
    return std::move(result).value();
}

Keymap compiled(const QByteArray& text)
{
    const Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    return Keymap(xkb_keymap_new_from_string(context.get(), text.constData(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// The keysym the key gives in the first layout with exactly its modifiers in effect.
xkb_keysym_t typed(xkb_keymap* keymap, VirtualKeymap::Key key)
{
    const State state(xkb_state_new(keymap));
    xkb_state_update_mask(state.get(), key.modifiers, 0, 0, 0, 0, 0);
    return xkb_state_key_get_one_sym(state.get(), key.evdevCode + kEvdevOffset);
}

// A modifier's bit in the keymap; 0 when it has none, which fails any check expecting a bit.
xkb_mod_mask_t maskOf(xkb_keymap* keymap, const QByteArray& name)
{
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name.constData());
    return index < 32 ? 1u << index : 0;
}

} // namespace

class VirtualKeymapTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected keys are those of the us and de layouts themselves, so the
    // settings of whoever runs the test must not leak in.
    void initTestCase()
    {
        qputenv("XKB_DEFAULT_RULES", "evdev");
        qputenv("XKB_DEFAULT_MODEL", "pc105");
        qputenv(kLayoutVariable, "us");
        qunsetenv("XKB_DEFAULT_VARIANT");
        qunsetenv("XKB_DEFAULT_OPTIONS");
    }

    void layoutKeys_data()
    {
        QTest::addColumn<QByteArray>("layout");
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<uint>("evdevCode");
        // Empty when the keysym needs no modifier.
        QTest::addColumn<QByteArray>("modifier");

        QTest::newRow("us a") << QByteArray("us") << uint(XKB_KEY_a) << uint(KEY_A) << QByteArray();
        QTest::newRow("us 1") << QByteArray("us") << uint(XKB_KEY_1) << uint(KEY_1) << QByteArray();
        QTest::newRow("us comma") << QByteArray("us") << uint(XKB_KEY_comma) << uint(KEY_COMMA) << QByteArray();
        QTest::newRow("us Return") << QByteArray("us") << uint(XKB_KEY_Return) << uint(KEY_ENTER) << QByteArray();
        QTest::newRow("us Tab") << QByteArray("us") << uint(XKB_KEY_Tab) << uint(KEY_TAB) << QByteArray();
        QTest::newRow("us Control_L")
            << QByteArray("us") << uint(XKB_KEY_Control_L) << uint(KEY_LEFTCTRL) << QByteArray();
        QTest::newRow("us Alt_L") << QByteArray("us") << uint(XKB_KEY_Alt_L) << uint(KEY_LEFTALT) << QByteArray();
        QTest::newRow("us Super_L") << QByteArray("us") << uint(XKB_KEY_Super_L) << uint(KEY_LEFTMETA) << QByteArray();
        QTest::newRow("us Right") << QByteArray("us") << uint(XKB_KEY_Right) << uint(KEY_RIGHT) << QByteArray();
        QTest::newRow("us A needs Shift")
            << QByteArray("us") << uint(XKB_KEY_A) << uint(KEY_A) << QByteArray(XKB_MOD_NAME_SHIFT);
        QTest::newRow("us ! needs Shift")
            << QByteArray("us") << uint(XKB_KEY_exclam) << uint(KEY_1) << QByteArray(XKB_MOD_NAME_SHIFT);
        // The German layout swaps Y and Z and has ß where us has the minus key.
        QTest::newRow("de z") << QByteArray("de") << uint(XKB_KEY_z) << uint(KEY_Y) << QByteArray();
        QTest::newRow("de y") << QByteArray("de") << uint(XKB_KEY_y) << uint(KEY_Z) << QByteArray();
        QTest::newRow("de ß") << QByteArray("de") << uint(XKB_KEY_ssharp) << uint(KEY_MINUS) << QByteArray();
        QTest::newRow("de Z needs Shift")
            << QByteArray("de") << uint(XKB_KEY_Z) << uint(KEY_Y) << QByteArray(XKB_MOD_NAME_SHIFT);
        // Only the first of several layouts counts.
        QTest::newRow("us,de z") << QByteArray("us,de") << uint(XKB_KEY_z) << uint(KEY_Z) << QByteArray();
        QTest::newRow("de,us z") << QByteArray("de,us") << uint(XKB_KEY_z) << uint(KEY_Y) << QByteArray();
    }

    void layoutKeys()
    {
        QFETCH(QByteArray, layout);
        QFETCH(uint, keysym);
        QFETCH(uint, evdevCode);
        QFETCH(QByteArray, modifier);

        const ScopedLayout scoped(layout);
        const auto keymap = created();
        QVERIFY(keymap);
        const std::optional<VirtualKeymap::Key> key = keymap->keyFor(keysym);
        QVERIFY(key);
        QCOMPARE(key->evdevCode, evdevCode);
        const Keymap uploaded = compiled(keymap->text());
        QVERIFY(uploaded);
        QCOMPARE(key->modifiers, modifier.isEmpty() ? 0 : maskOf(uploaded.get(), modifier));
        QCOMPARE(typed(uploaded.get(), *key), keysym);
    }

    void unknownLayoutFails()
    {
        const ScopedLayout scoped("no-such-layout");
        const auto result = VirtualKeymap::create();
        QVERIFY(!result.ok());
        QVERIFY(!result.error().message.isEmpty());
    }

    void charactersTheLayoutLacks_data()
    {
        QTest::addColumn<QByteArray>("layout");
        QTest::addColumn<uint>("keysym");

        QTest::newRow("é, in Latin-1") << QByteArray("us") << kEacute;
        QTest::newRow("€, as Unicode") << QByteArray("us") << kEuro;
        QTest::newRow("😀, beyond the BMP") << QByteArray("us") << kGrinningFace;
        // Keys only count in the first layout, the one the poster keeps active.
        QTest::newRow("ß of the second layout") << QByteArray("us,de") << uint(XKB_KEY_ssharp);
    }

    void charactersTheLayoutLacks()
    {
        QFETCH(QByteArray, layout);
        QFETCH(uint, keysym);

        const ScopedLayout scoped(layout);
        const auto keymap = created();
        QVERIFY(keymap);
        QVERIFY(!keymap->keyFor(keysym));
        const QByteArray textBefore = keymap->text();
        const quint64 revisionBefore = keymap->revision();
        // 0 is left for "nothing uploaded yet", so even the first keymap gets uploaded.
        QVERIFY(revisionBefore != 0);

        QVERIFY(keymap->bind({keysym}));
        const std::optional<VirtualKeymap::Key> key = keymap->keyFor(keysym);
        QVERIFY(key);
        QCOMPARE(key->modifiers, 0u);
        QCOMPARE(keymap->revision(), revisionBefore + 1);
        // The spare was a key the layout left empty, so no key of its own is lost.
        const Keymap before = compiled(textBefore);
        QVERIFY(before);
        QVERIFY(xkb_keymap_key_get_name(before.get(), key->evdevCode + kEvdevOffset));
        QCOMPARE(xkb_keymap_num_layouts_for_key(before.get(), key->evdevCode + kEvdevOffset), 0u);
        const Keymap uploaded = compiled(keymap->text());
        QVERIFY(uploaded);
        QCOMPARE(typed(uploaded.get(), *key), keysym);
    }

    // Two spare keys, after the earlier calls to bind() all succeeded.
    void spareKeys_data()
    {
        QTest::addColumn<KeysymCalls>("earlier");
        QTest::addColumn<QList<uint>>("call");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("textChanges");
        QTest::addColumn<QList<uint>>("typeable");
        QTest::addColumn<QList<uint>>("untypeable");

        QTest::newRow("two new characters fit")
            << KeysymCalls{} << QList<uint>{kEacute, kEuro} << true << true << QList<uint>{kEacute, kEuro}
            << QList<uint>{};
        QTest::newRow("a repeated character takes one spare")
            << KeysymCalls{} << QList<uint>{kEacute, kEacute, kEuro} << true << true << QList<uint>{kEacute, kEuro}
            << QList<uint>{};
        QTest::newRow("earlier bindings stay")
            << KeysymCalls{{kEacute}} << QList<uint>{kEuro} << true << true << QList<uint>{kEacute, kEuro}
            << QList<uint>{};
        QTest::newRow("characters with keys change nothing")
            << KeysymCalls{{kEacute}} << QList<uint>{kEacute, XKB_KEY_a, XKB_KEY_A, XKB_KEY_Return} << true << false
            << QList<uint>{kEacute, XKB_KEY_a, XKB_KEY_A, XKB_KEY_Return} << QList<uint>{kEuro};
        QTest::newRow("a third character takes the spare needed least recently")
            << KeysymCalls{{kEacute, kEuro}, {kEacute}} << QList<uint>{kGrinningFace} << true << true
            << QList<uint>{kEacute, kGrinningFace} << QList<uint>{kEuro};
        QTest::newRow("three new characters at once are refused")
            << KeysymCalls{{kEacute}} << QList<uint>{kEuro, kGrinningFace, kNtilde} << false << false
            << QList<uint>{kEacute} << QList<uint>{kEuro, kGrinningFace, kNtilde};
        QTest::newRow("spares the call itself needs are not reused")
            << KeysymCalls{{kEacute, kEuro}} << QList<uint>{kEacute, kGrinningFace, kNtilde} << false << false
            << QList<uint>{kEacute, kEuro} << QList<uint>{kGrinningFace, kNtilde};
        // Beyond 0x1fffffff nothing is a keysym, so it has no name to bind.
        QTest::newRow("a value xkbcommon cannot name refuses the call")
            << KeysymCalls{} << QList<uint>{kEacute, 0x20000000} << false << false << QList<uint>{}
            << QList<uint>{kEacute, 0x20000000};
    }

    void spareKeys()
    {
        QFETCH(KeysymCalls, earlier);
        QFETCH(QList<uint>, call);
        QFETCH(bool, accepted);
        QFETCH(bool, textChanges);
        QFETCH(QList<uint>, typeable);
        QFETCH(QList<uint>, untypeable);

        const auto keymap = created(2);
        QVERIFY(keymap);
        for (const QList<uint>& keysyms : std::as_const(earlier))
            QVERIFY(keymap->bind(keysyms));
        const QByteArray textBefore = keymap->text();
        const quint64 revisionBefore = keymap->revision();
        QHash<uint, quint32> keysBefore;
        for (const uint keysym : std::as_const(typeable)) {
            if (const std::optional<VirtualKeymap::Key> key = keymap->keyFor(keysym))
                keysBefore.insert(keysym, key->evdevCode);
        }

        QCOMPARE(keymap->bind(call), accepted);
        QCOMPARE(keymap->text() != textBefore, textChanges);
        QCOMPARE(keymap->revision() != revisionBefore, textChanges);
        const Keymap uploaded = compiled(keymap->text());
        QVERIFY(uploaded);
        for (const uint keysym : std::as_const(typeable)) {
            const std::optional<VirtualKeymap::Key> key = keymap->keyFor(keysym);
            QVERIFY(key);
            QCOMPARE(typed(uploaded.get(), *key), keysym);
            // A character that had a key keeps it.
            QCOMPARE(key->evdevCode, keysBefore.value(keysym, key->evdevCode));
        }
        for (const uint keysym : std::as_const(untypeable))
            QVERIFY(!keymap->keyFor(keysym));
    }

    void modifierState_data()
    {
        QTest::addColumn<uint>("keysym");
        QTest::addColumn<QByteArray>("modifier");
        QTest::addColumn<bool>("locks");

        QTest::newRow("Control_L") << uint(XKB_KEY_Control_L) << QByteArray(XKB_MOD_NAME_CTRL) << false;
        QTest::newRow("Shift_L") << uint(XKB_KEY_Shift_L) << QByteArray(XKB_MOD_NAME_SHIFT) << false;
        QTest::newRow("Alt_L") << uint(XKB_KEY_Alt_L) << QByteArray(XKB_MOD_NAME_ALT) << false;
        QTest::newRow("Super_L") << uint(XKB_KEY_Super_L) << QByteArray(XKB_MOD_NAME_LOGO) << false;
        QTest::newRow("Caps_Lock") << uint(XKB_KEY_Caps_Lock) << QByteArray(XKB_MOD_NAME_CAPS) << true;
    }

    void modifierState()
    {
        QFETCH(uint, keysym);
        QFETCH(QByteArray, modifier);
        QFETCH(bool, locks);

        const auto keymap = created();
        QVERIFY(keymap);
        const std::optional<VirtualKeymap::Key> key = keymap->keyFor(keysym);
        QVERIFY(key);
        const Keymap uploaded = compiled(keymap->text());
        QVERIFY(uploaded);
        const xkb_mod_mask_t mask = maskOf(uploaded.get(), modifier);
        QVERIFY(mask != 0);

        QCOMPARE(keymap->current(), VirtualKeymap::Modifiers{});
        const VirtualKeymap::Modifiers pressed = keymap->update(key->evdevCode, true);
        QCOMPARE(pressed.depressed, mask);
        QCOMPARE(keymap->current(), pressed);
        const VirtualKeymap::Modifiers released = keymap->update(key->evdevCode, false);
        QCOMPARE(released.depressed, 0u);
        QCOMPARE(released.latched, 0u);
        QCOMPARE(released.locked, locks ? mask : 0u);
        QCOMPARE(released.group, 0u);
        QCOMPARE(keymap->current(), released);
    }

    // The compositor presses held keys again on a new keymap; so must we, or
    // Control held across a binding would be dropped from what we send.
    void heldKeysOutlastANewKeymap()
    {
        const auto keymap = created();
        QVERIFY(keymap);
        const std::optional<VirtualKeymap::Key> control = keymap->keyFor(XKB_KEY_Control_L);
        QVERIFY(control);
        const xkb_mod_mask_t controlMask = maskOf(compiled(keymap->text()).get(), XKB_MOD_NAME_CTRL);
        QVERIFY(controlMask != 0);
        keymap->update(control->evdevCode, true);

        const quint64 revisionBefore = keymap->revision();
        QVERIFY(keymap->bind({kEacute}));
        QVERIFY(keymap->revision() != revisionBefore);
        QCOMPARE(keymap->current().depressed, controlMask);
        const std::optional<VirtualKeymap::Key> eacute = keymap->keyFor(kEacute);
        QVERIFY(eacute);
        QCOMPARE(keymap->update(eacute->evdevCode, true).depressed, controlMask);
        QCOMPARE(keymap->update(eacute->evdevCode, false).depressed, controlMask);
        QCOMPARE(keymap->update(control->evdevCode, false).depressed, 0u);
    }
};

QTEST_GUILESS_MAIN(VirtualKeymapTest)
#include "tst_VirtualKeymap.moc"
