/*
 * Turns input events into requests on a virtual pointer and a virtual keyboard. Both post and
 * tapKeysym begin with devices(), which creates the two on the current connection or reuses them,
 * and they end by flushing the queue. The keymap object outlives the devices: it maps keysyms to
 * keys and tracks the modifier state, and its revision tells whether the compositor's copy is out
 * of date. A key has to be bound and its keymap uploaded before it is pressed.
 */
#include "platform/linux/wlroots/WlrootsEventPoster.h"

#include "platform/linux/UniqueFd.h"
#include "platform/linux/wlroots/VirtualKeymap.h"
#include "platform/linux/wlroots/WlrootsConnection.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

using Kind = InputStep::Kind;

namespace {

constexpr quint32 kPointerManagerVersion = 2;
constexpr quint32 kVerticalAxis = WL_POINTER_AXIS_VERTICAL_SCROLL;
// One wheel click scrolls 15 units, as a physical wheel's does.
constexpr double kUnitsPerClick = 15.0;

// The count is cut to the protocol's 32 bits, so it wraps about every 49.7 days. The steady clock
// keeps it from jumping when the wall clock is set.
quint32 milliseconds()
{
    return quint32(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count());
}

// The layout of all outputs: what an absolute pointer position spans.
QRect layoutOf(const WaylandClient& client)
{
    // Starts as a null rectangle, which united() ignores: outputs of 1920x1080 at (0,0) and
    // (1920,0) give 3840x1080. With no outputs the result stays empty, which movePointer checks
    // for.
    QRect bounds;
    for (const WaylandOutput& output : client.outputs())
        bounds = bounds.united(output.layout());
    return bounds;
}

} // namespace

WlrootsEventPoster::WlrootsEventPoster(WlrootsConnection& connection)
    : m_connection(connection)
{
    // If this fails, m_keymap stays null, devices() returns null and nothing can be posted for the
    // life of this object.
    auto keymap = VirtualKeymap::create();
    if (keymap.ok())
        m_keymap = std::move(keymap).value();
    m_connection.setBeforeDisconnect([this] { releaseDevices(); });
    // Makes the devices ahead of the first event. The result can be ignored, since each post or
    // tap calls devices() again.
    devices();
}

WlrootsEventPoster::~WlrootsEventPoster()
{
    // The handler captures `this` and the connection outlives the poster, so it is cleared before
    // the object goes.
    m_connection.setBeforeDisconnect(nullptr);
    releaseDevices();
}

// The devices on the live connection, made on it where they are not yet.
WaylandClient* WlrootsEventPoster::devices()
{
    // This call may itself reconnect, which runs releaseDevices through the handler and raises the
    // generation, so the generation is compared only afterwards.
    WaylandClient* client = m_connection.current();
    if (!client || !m_keymap)
        return nullptr;
    if (m_generation == m_connection.generation() && m_pointer && m_keyboard)
        return client;
    releaseDevices();
    m_generation = m_connection.generation();
    m_seat = static_cast<wl_seat*>(client->bind(wl_seat_interface, 1));
    m_pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        client->bind(zwlr_virtual_pointer_manager_v1_interface, kPointerManagerVersion));
    m_keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        client->bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    // All three globals are needed. A partial set is released, so the next call starts again from
    // nothing.
    if (!m_seat || !m_pointerManager || !m_keyboardManager) {
        releaseDevices();
        return nullptr;
    }
    m_pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(m_pointerManager, m_seat);
    m_keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(m_keyboardManager, m_seat);
    // A new keyboard has been sent no keymap, whatever the previous one had. The protocol wants a
    // keymap before any key or modifiers request, so the upload comes straight after creation.
    m_uploadedRevision = 0;
    if (!uploadKeymap()) {
        releaseDevices();
        return nullptr;
    }
    // Announced to the seat before the first event, which would otherwise be lost.
    if (!client->roundtrip().ok()) {
        releaseDevices();
        return nullptr;
    }
    return client;
}

void WlrootsEventPoster::releaseDevices()
{
    // The devices go before the managers and the seat they were made from. Each pointer is nulled
    // as it is destroyed, so calling this again, or on a half-made set, does no harm.
    if (m_keyboard)
        zwp_virtual_keyboard_v1_destroy(std::exchange(m_keyboard, nullptr));
    if (m_pointer)
        zwlr_virtual_pointer_v1_destroy(std::exchange(m_pointer, nullptr));
    if (m_keyboardManager)
        zwp_virtual_keyboard_manager_v1_destroy(std::exchange(m_keyboardManager, nullptr));
    if (m_pointerManager)
        zwlr_virtual_pointer_manager_v1_destroy(std::exchange(m_pointerManager, nullptr));
    if (m_seat)
        wl_seat_destroy(std::exchange(m_seat, nullptr));
}

// The keymap goes to the compositor in a sealed memory file, with its NUL.
bool WlrootsEventPoster::uploadKeymap()
{
    // Keeps repeated calls cheap: the text is sent again only after the keymap has changed or the
    // keyboard is new.
    if (m_uploadedRevision == m_keymap->revision())
        return true;
    const QByteArray& text = m_keymap->text();
    const UniqueFd file(memfd_create("tessal-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The extra byte is the terminating NUL that QByteArray keeps after its data; the size given
    // to the compositor counts it too.
    const size_t size = size_t(text.size()) + 1;
    if (!file || ::write(file.get(), text.constData(), size) != ssize_t(size))
        return false;
    // Sealed only after the write, because F_SEAL_WRITE would refuse it. From here on the contents
    // and the size are fixed for whoever maps the file.
    fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    // libwayland duplicates the descriptor when it queues the request, so `file` may close on
    // return, before the flush.
    zwp_virtual_keyboard_v1_keymap(m_keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file.get(), quint32(size));
    m_uploadedRevision = m_keymap->revision();
    return true;
}

// Every key the steps press and every character they type gets its key
// before anything is posted; false when one has none.
bool WlrootsEventPoster::keysFor(const std::vector<InputStep>& steps)
{
    // Characters are collected over all the steps and bound in one call, so that the one
    // uploadKeymap that follows in post covers the whole batch.
    QList<quint32> typed;
    for (const InputStep& step : steps) {
        if ((step.kind == Kind::pressKey || step.kind == Kind::releaseKey) && !m_keymap->keyFor(step.keysym))
            return false;
        if (step.kind != Kind::typeText)
            continue;
        for (const uint character : step.text.toUcs4()) {
            const std::optional<quint32> keysym = keysymForCharacter(character);
            if (!keysym)
                return false;
            typed.append(*keysym);
        }
    }
    return typed.isEmpty() || m_keymap->bind(typed);
}

bool WlrootsEventPoster::post(const std::vector<InputEvent>& events)
{
    const std::optional<std::vector<InputStep>> steps = inputStepsFor(events);
    if (!steps)
        return false;
    WaylandClient* client = devices();
    // Everything that can be refused is settled before the first step is sent, so a batch with an
    // untypable character posts nothing. The upload must follow keysFor, which may have added
    // keys, and the loop below relies on keysFor when it dereferences keyFor and
    // keysymForCharacter unchecked.
    if (!client || !keysFor(*steps) || !uploadKeymap())
        return false;
    const QRect layout = layoutOf(*client);
    for (const InputStep& step : *steps) {
        switch (step.kind) {
        case Kind::pressKey:
        case Kind::releaseKey:
            pressKey(m_keymap->keyFor(step.keysym)->evdevCode, step.kind == Kind::pressKey);
            break;
        case Kind::movePointer:
            movePointer(step.position, layout);
            break;
        case Kind::pressButton:
        case Kind::releaseButton:
            // Button 3 is the right one; any other number is sent as the left.
            zwlr_virtual_pointer_v1_button(m_pointer, milliseconds(), step.button == 3 ? kRightButton : kLeftButton,
                                           step.kind == Kind::pressButton ? WL_POINTER_BUTTON_STATE_PRESSED
                                                                          : WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(m_pointer);
            break;
        case Kind::scroll:
            // A positive delta scrolls up, which is a negative step on the axis.
            if (const qint32 clicks = m_wheel.add(step.scrollPixels); clicks != 0) {
                // For clicks = 2 this sends an axis value of -30 and a discrete step of -2. While
                // the count is 0, no request is made.
                zwlr_virtual_pointer_v1_axis_source(m_pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
                zwlr_virtual_pointer_v1_axis_discrete(m_pointer, milliseconds(), kVerticalAxis,
                                                      wl_fixed_from_double(-clicks * kUnitsPerClick), -clicks);
                zwlr_virtual_pointer_v1_frame(m_pointer);
            }
            break;
        case Kind::typeText:
            for (const uint character : step.text.toUcs4())
                typeCharacter(*keysymForCharacter(character));
            break;
        }
    }
    // True means the requests were written to a connection still standing; nothing here waits for
    // the compositor to act on them.
    return client->flush() && !client->lost();
}

void WlrootsEventPoster::pressKey(quint32 evdevCode, bool pressed)
{
    // The modifier state is read on both sides of the key, and a modifiers request follows only
    // when some part changed. The compositor takes modifiers from that request and not from the
    // key, so pressing Shift sends both, while a plain letter sends just the key.
    const VirtualKeymap::Modifiers before = m_keymap->current();
    zwp_virtual_keyboard_v1_key(m_keyboard, milliseconds(), evdevCode,
                                pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    const VirtualKeymap::Modifiers after = m_keymap->update(evdevCode, pressed);
    if (after.depressed != before.depressed || after.latched != before.latched || after.locked != before.locked
        || after.group != before.group)
        zwp_virtual_keyboard_v1_modifiers(m_keyboard, after.depressed, after.latched, after.locked, after.group);
}

// A character's key at its level, with exactly that level's modifiers (Shift
// for a capital) around it: a held Control or a locked Caps Lock would make
// it another character.
void WlrootsEventPoster::typeCharacter(quint32 keysym)
{
    const VirtualKeymap::Key key = *m_keymap->keyFor(keysym);
    const VirtualKeymap::Modifiers state = m_keymap->current();
    // With Control held, a capital A sends Shift alone as the modifiers, then the key down and up,
    // then Control again. If the held modifiers are already exactly the key's and nothing is
    // latched or locked, both modifiers requests are skipped. The group is kept throughout. The
    // keymap's update is not called for this key, so the tracked state still matches what is
    // restored at the end.
    const bool otherModifiers = state.depressed != key.modifiers || state.latched != 0 || state.locked != 0;
    if (otherModifiers)
        zwp_virtual_keyboard_v1_modifiers(m_keyboard, key.modifiers, 0, 0, state.group);
    const quint32 time = milliseconds();
    zwp_virtual_keyboard_v1_key(m_keyboard, time, key.evdevCode, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(m_keyboard, time, key.evdevCode, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (otherModifiers)
        zwp_virtual_keyboard_v1_modifiers(m_keyboard, state.depressed, state.latched, state.locked, state.group);
}

void WlrootsEventPoster::movePointer(QPoint position, const QRect& layout)
{
    // An empty layout would give std::clamp an upper bound below its lower one, which is
    // undefined, and the request an extent of zero.
    if (layout.isEmpty())
        return;
    // Positions are made relative to the layout's corner, which may be negative. With a layout
    // from x = -1920 and 3840 wide, x = 0 becomes 1920, and x = 2500 becomes 4420, held to 3839.
    const QPoint inLayout = position - layout.topLeft();
    zwlr_virtual_pointer_v1_motion_absolute(m_pointer, milliseconds(), quint32(std::clamp(inLayout.x(), 0, layout.width() - 1)),
                                            quint32(std::clamp(inLayout.y(), 0, layout.height() - 1)),
                                            quint32(layout.width()), quint32(layout.height()));
    zwlr_virtual_pointer_v1_frame(m_pointer);
}

bool WlrootsEventPoster::tapKeysym(quint32 keysym)
{
    WaylandClient* client = devices();
    // Nothing is bound here, so a keysym without a key in the keymap makes the tap fail.
    const std::optional<VirtualKeymap::Key> key = client ? m_keymap->keyFor(keysym) : std::nullopt;
    if (!key)
        return false;
    // Both halves go through pressKey, so a modifier key such as Super is reported as held and
    // then as let go.
    pressKey(key->evdevCode, true);
    pressKey(key->evdevCode, false);
    return client->flush() && !client->lost();
}
