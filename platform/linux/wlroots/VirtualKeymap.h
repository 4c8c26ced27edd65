#pragma once

#include "common/Result.h"
#include "common/UniqueHandle.h"

#include <QByteArray>
#include <QList>

#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <optional>
#include <vector>

// The keymap a virtual keyboard uploads, and the keys and modifier state to
// post on it. It starts as the user's own layout; characters the layout lacks
// are bound to spare keys (keycodes the layout leaves without symbols) in our
// copy of the keymap text, so the receiving application, which reads our
// keycodes through that text, types exactly those characters. Every answer
// comes from the keymap compiled from text(), never from a separate guess.
//
// Key codes here are evdev codes (XKB keycode - 8), as the protocol sends them.
class VirtualKeymap {
public:
    struct Key {
        quint32 evdevCode = 0;
        // The modifiers that select the level making the keysym, e.g. Shift's bit for 'A'.
        xkb_mod_mask_t modifiers = 0;
    };
    struct Modifiers {
        xkb_mod_mask_t depressed = 0;
        xkb_mod_mask_t latched = 0;
        xkb_mod_mask_t locked = 0;
        xkb_layout_index_t group = 0;
        bool operator==(const Modifiers&) const = default;
    };

    // The user's layout, as xkbcommon chooses it from XKB_DEFAULT_RULES,
    // _MODEL, _LAYOUT, _VARIANT and _OPTIONS or its own defaults. spareLimit
    // caps how many spare keys may be bound; by default every one may.
    static Result<std::unique_ptr<VirtualKeymap>> create(std::optional<int> spareLimit = std::nullopt);

    // The key that makes the keysym in the first layout, at its lowest level
    // (no modifier before Shift), spares included; nothing when no key does.
    std::optional<Key> keyFor(xkb_keysym_t keysym) const;
    // Gives every keysym a key, binding spares for those the keymap lacks.
    // Keysyms already bound keep their keys; bound spares this call does not
    // need are reused, least recently needed first, only when no spare is
    // free. Returns false and changes nothing when the spares are too few for
    // all of them: a text is typed whole or not at all.
    bool bind(const QList<xkb_keysym_t>& keysyms);

    // The keymap text to upload (XKB_KEYMAP_FORMAT_TEXT_V1), NUL-terminated
    // one past its size; it changes only when bind() binds a spare.
    const QByteArray& text() const { return m_text; }
    // Counts the changes of text(), starting at 1, so that 0 can stand for "nothing uploaded".
    quint64 revision() const { return m_revision; }

    // Presses or releases a key and returns the modifier state to send with it.
    // Keys held when bind() changes the keymap stay held on the new one.
    Modifiers update(quint32 evdevCode, bool pressed);
    Modifiers current() const;

private:
    using Context = UniqueHandle<xkb_context, xkb_context_unref>;
    using Keymap = UniqueHandle<xkb_keymap, xkb_keymap_unref>;
    using State = UniqueHandle<xkb_state, xkb_state_unref>;

    struct Spare {
        xkb_keycode_t keycode = 0;
        QByteArray name;
        std::optional<xkb_keysym_t> keysym;
        // The bind() call that last needed it, 0 while free: orders their reuse.
        quint64 lastNeeded = 0;
    };

    VirtualKeymap(Context context, QByteArray baseText, qsizetype symbolsEnd, Keymap keymap, std::vector<Spare> spares);
    static std::optional<Key> keyIn(xkb_keymap* keymap, xkb_keysym_t keysym);
    QByteArray textWith(const std::vector<Spare>& spares) const;
    void useKeymap(QByteArray text, Keymap keymap);

    Context m_context;
    // The layout's own text, and where its symbols section closes: spare keys go there.
    QByteArray m_baseText;
    qsizetype m_symbolsEnd = 0;
    QByteArray m_text;
    Keymap m_keymap;
    State m_state;
    std::vector<Spare> m_spares;
    // Keys held now, pressed again on a new keymap as the compositor does on its own.
    QList<xkb_keycode_t> m_held;
    quint64 m_revision = 0;
    quint64 m_bindCalls = 0;
};
