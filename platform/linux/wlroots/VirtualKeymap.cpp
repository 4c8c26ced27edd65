/*
 * Turns the user's layout into a keymap text, adds keys to that text when characters need them,
 * and tracks the modifier state that pressing keys produces. create() finds the place in the text
 * where definitions can go and the keycodes free to carry them. bind() assigns keysyms to those
 * spares, compiles the resulting text and switches to it once each missing keysym is found there.
 * Lookups, key presses and modifier state all refer to the keymap last installed by useKeymap(),
 * so a key looked up before a successful bind() may type something else after it if its spare was
 * reused.
 */
#include "platform/linux/wlroots/VirtualKeymap.h"

#include <QSet>

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace {

// XKB keycodes are evdev codes shifted by 8, a leftover of X11's reserved codes.
constexpr xkb_keycode_t kEvdevOffset = 8;
// Spares stay within what X11 clients under Xwayland can see.
constexpr xkb_keycode_t kLastSpareKeycode = 255;
// Room for any keysym name xkbcommon gives, the longest being a few dozen characters.
constexpr size_t kKeysymNameSize = 64;

// Where the xkb_symbols section of xkbcommon's text closes, or -1; braces in
// quoted names do not count.
qsizetype symbolsSectionEnd(const QByteArray& text)
{
    // The newline ties the match to the start of a line, so the same word further along a line is
    // not taken for the section.
    const qsizetype section = text.indexOf("\nxkb_symbols");
    if (section < 0)
        return -1;
    // Counting starts before the section's own opening brace. In `xkb_symbols "a{" { key <X> { [ b
    // ] }; };` the quoted brace is skipped, depth goes 1, 2, 1, 0, and the index of the last brace
    // is returned.
    int depth = 0;
    bool quoted = false;
    for (qsizetype at = section; at < text.size(); ++at) {
        const char c = text.at(at);
        if (quoted) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // quoted name.
            if (c == '\\')
                ++at;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return at;
        }
    }
    return -1;
}

// xkbcommon allocates the string and leaves freeing it to the caller, hence the copy. A null
// result becomes an empty array, in which symbolsSectionEnd() finds nothing, so create() fails.
QByteArray textOf(xkb_keymap* keymap)
{
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    QByteArray copy(text);
    std::free(text);
    return copy;
}

// Of the modifier masks that select a level, the one with the fewest
// modifiers, then the lowest: Shift before Lock for a capital letter.
std::optional<xkb_mod_mask_t> simplestMask(xkb_keymap* keymap, xkb_keycode_t keycode, xkb_level_index_t level)
{
    constexpr size_t kMaxMasks = 16;
    xkb_mod_mask_t masks[kMaxMasks];
    // No more than kMaxMasks masks are written, and the count returned is of those written, so the
    // range searched below stays inside the array.
    const size_t count = xkb_keymap_key_get_mods_for_level(keymap, keycode, 0, level, masks, kMaxMasks);
    if (count == 0)
        return std::nullopt;
    // Pairs compare by bit count first, then by value: 0x4 (one bit) beats 0x3 (two bits), 0x1
    // beats 0x2, and 0, no modifier at all, beats them all.
    return *std::min_element(masks, masks + count, [](xkb_mod_mask_t a, xkb_mod_mask_t b) {
        return std::pair(std::popcount(a), a) < std::pair(std::popcount(b), b);
    });
}

} // namespace

Result<std::unique_ptr<VirtualKeymap>> VirtualKeymap::create(std::optional<int> spareLimit)
{
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context)
        return TessalError{QStringLiteral("The keyboard layouts of this computer could not be read.")};
    // Empty names: xkbcommon fills them from XKB_DEFAULT_* or its own defaults.
    const xkb_rule_names names{};
    const Keymap layout(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!layout)
        return TessalError{QStringLiteral(
            "The keyboard layout of this computer could not be loaded. Check the XKB_DEFAULT_* settings.")};
    // Everything is answered from the keymap compiled from the very text the
    // receiving applications get, not from the one the names gave.
    QByteArray baseText = textOf(layout.get());
    // An offset into the unmodified base text. It stays valid for the object's lifetime because
    // textWith() starts from that text each time.
    const qsizetype symbolsEnd = symbolsSectionEnd(baseText);
    Keymap keymap(xkb_keymap_new_from_string(context.get(), baseText.constData(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (symbolsEnd < 0 || !keymap)
        return TessalError{
            QStringLiteral("The keyboard layout of this computer could not be copied for remote input.")};

    std::vector<Spare> spares;
    // Both ends are limited: nothing above 255 (evdev 247) is used, and nothing below 8, where
    // subtracting the offset would wrap around.
    const xkb_keycode_t last = std::min(xkb_keymap_max_keycode(keymap.get()), kLastSpareKeycode);
    for (xkb_keycode_t keycode = std::max(xkb_keymap_min_keycode(keymap.get()), kEvdevOffset); keycode <= last;
         ++keycode) {
        if (spareLimit && int(spares.size()) >= *spareLimit)
            break;
        // The name is needed because the text defines keys by name, not by number. Zero layouts
        // means that the key has no symbols to lose.
        const char* name = xkb_keymap_key_get_name(keymap.get(), keycode);
        if (name && xkb_keymap_num_layouts_for_key(keymap.get(), keycode) == 0)
            spares.push_back({keycode, QByteArray(name), std::nullopt, 0});
    }
    return std::unique_ptr<VirtualKeymap>(
        new VirtualKeymap(std::move(context), std::move(baseText), symbolsEnd, std::move(keymap), std::move(spares)));
}

VirtualKeymap::VirtualKeymap(Context context, QByteArray baseText, qsizetype symbolsEnd, Keymap keymap,
                             std::vector<Spare> spares)
    : m_context(std::move(context))
    , m_baseText(std::move(baseText))
    , m_symbolsEnd(symbolsEnd)
    , m_spares(std::move(spares))
{
    // Installs the base text as the first text(), which takes the revision from 0 to 1.
    useKeymap(m_baseText, std::move(keymap));
}

std::optional<VirtualKeymap::Key> VirtualKeymap::keyFor(xkb_keysym_t keysym) const
{
    return keyIn(m_keymap.get(), keysym);
}

// Takes the keymap as an argument so that bind() can search a candidate before installing it. A
// later key replaces the best one only at a strictly lower level: a match at level 1 on keycode 20
// gives way to one at level 0 on keycode 30, while equal levels keep the lower keycode.
std::optional<VirtualKeymap::Key> VirtualKeymap::keyIn(xkb_keymap* keymap, xkb_keysym_t keysym)
{
    std::optional<Key> best;
    xkb_level_index_t bestLevel = 0;
    for (xkb_keycode_t keycode = std::max(xkb_keymap_min_keycode(keymap), kEvdevOffset);
         keycode <= xkb_keymap_max_keycode(keymap); ++keycode) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, keycode, 0);
        for (xkb_level_index_t level = 0; level < levels && (!best || level < bestLevel); ++level) {
            const xkb_keysym_t* syms = nullptr;
            // A level that makes several keysyms at once is passed over, since pressing it would
            // type more than the one asked for.
            if (xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, level, &syms) != 1 || syms[0] != keysym)
                continue;
            // A level that no modifier mask selects cannot be reached, so the search goes on
            // without it.
            if (const std::optional<xkb_mod_mask_t> mask = simplestMask(keymap, keycode, level)) {
                best = Key{keycode - kEvdevOffset, *mask};
                bestLevel = level;
            }
        }
    }
    return best;
}

bool VirtualKeymap::bind(const QList<xkb_keysym_t>& keysyms)
{
    const QSet<xkb_keysym_t> wanted(keysyms.cbegin(), keysyms.cend());
    QList<xkb_keysym_t> missing;
    for (const xkb_keysym_t keysym : keysyms) {
        // A keysym repeated in the list is counted once, so it takes one spare.
        if (!missing.contains(keysym) && !keyFor(keysym))
            missing.append(keysym);
    }
    const quint64 call = ++m_bindCalls;
    // All changes are made on this copy; m_spares is replaced only on success, so the failing
    // returns below leave the bindings as they were.
    std::vector<Spare> spares = m_spares;
    for (Spare& spare : spares) {
        if (spare.keysym && wanted.contains(*spare.keysym))
            spare.lastNeeded = call;
    }
    if (missing.isEmpty()) {
        // No new text is needed, but the marks of what this call used are kept for later reuse
        // decisions.
        m_spares = std::move(spares);
        return true;
    }

    // Free spares were never needed (0), so they go first, then the least recently needed.
    std::vector<Spare*> room;
    for (Spare& spare : spares) {
        // Spares marked above serve this very call and must not be given away to a missing keysym.
        if (spare.lastNeeded != call)
            room.push_back(&spare);
    }
    if (room.size() < size_t(missing.size()))
        return false;
    // With lastNeeded 0, 3, 0, 2 the spares are taken in the order first, third, fourth, second;
    // the stable sort keeps equal ones in keycode order.
    std::stable_sort(room.begin(), room.end(),
                     [](const Spare* a, const Spare* b) { return a->lastNeeded < b->lastNeeded; });
    for (qsizetype i = 0; i < missing.size(); ++i) {
        // Overwriting the keysym of a reused spare takes the key away from the character it typed
        // before.
        room[i]->keysym = missing[i];
        room[i]->lastNeeded = call;
    }

    QByteArray text = textWith(spares);
    Keymap keymap(xkb_keymap_new_from_string(m_context.get(), text.constData(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
    // A keysym xkbcommon cannot name, or names as another, must not be typed as something else.
    if (!keymap || !std::all_of(missing.cbegin(), missing.cend(),
                                [&](xkb_keysym_t keysym) { return keyIn(keymap.get(), keysym).has_value(); }))
        return false;
    m_spares = std::move(spares);
    useKeymap(std::move(text), std::move(keymap));
    return true;
}

// Built from the base text rather than the current one, so old definitions disappear with their
// bindings and m_symbolsEnd still fits. A keysym for which no name is returned gets no line here,
// and bind() notices when it cannot find it.
QByteArray VirtualKeymap::textWith(const std::vector<Spare>& spares) const
{
    QByteArray keys;
    char name[kKeysymNameSize];
    for (const Spare& spare : spares) {
        if (spare.keysym && xkb_keysym_get_name(*spare.keysym, name, sizeof name) > 0)
            keys += "\tkey <" + spare.name + "> { [ " + name + " ] };\n";
    }
    QByteArray text = m_baseText;
    return text.insert(m_symbolsEnd, keys);
}

void VirtualKeymap::useKeymap(QByteArray text, Keymap keymap)
{
    m_text = std::move(text);
    m_keymap = std::move(keymap);
    // A state belongs to one keymap, so a new one is made and the held keys are pressed on it in
    // the order they went down.
    m_state.reset(xkb_state_new(m_keymap.get()));
    for (const xkb_keycode_t keycode : std::as_const(m_held))
        xkb_state_update_key(m_state.get(), keycode, XKB_KEY_DOWN);
    ++m_revision;
}

VirtualKeymap::Modifiers VirtualKeymap::update(quint32 evdevCode, bool pressed)
{
    const xkb_keycode_t keycode = evdevCode + kEvdevOffset;
    // A code is listed at most once, however often its press is repeated, so a keymap change
    // presses it once.
    if (pressed && !m_held.contains(keycode))
        m_held.append(keycode);
    else if (!pressed)
        m_held.removeAll(keycode);
    xkb_state_update_key(m_state.get(), keycode, pressed ? XKB_KEY_DOWN : XKB_KEY_UP);
    return current();
}

VirtualKeymap::Modifiers VirtualKeymap::current() const
{
    // Modifiers are given in their three separate parts, but the group is the effective layout,
    // already combined.
    return {xkb_state_serialize_mods(m_state.get(), XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(m_state.get(), XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(m_state.get(), XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(m_state.get(), XKB_STATE_LAYOUT_EFFECTIVE)};
}
