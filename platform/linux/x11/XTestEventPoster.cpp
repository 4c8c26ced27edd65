/*
 * Turns a message of input events into XTest requests. A message first passes every check, from a
 * working connection through known keys to room for its text, and only then are its steps sent in
 * order, so a refused message posts none of them. Typed characters borrow empty keycodes, which
 * are recorded in m_bindings and given back by the timer, by a later message that needs the room,
 * or by the destructor. Those records count only for the connection whose number is in
 * m_bindingsConnection.
 */
#include "platform/linux/x11/XTestEventPoster.h"

#include "platform/linux/x11/XTestConnection.h"

#include <QList>
#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace {

using Kind = InputStep::Kind;

constexpr quint8 kWheelUpButton = 4;
constexpr quint8 kWheelDownButton = 5;

} // namespace

XTestEventPoster::XTestEventPoster(XTestConnection& connection, std::chrono::milliseconds bindingHoldTime)
    : m_connection(connection)
{
    m_bindingHold.setSingleShot(true);
    m_bindingHold.setInterval(bindingHoldTime);
    QObject::connect(&m_bindingHold, &QTimer::timeout, &m_bindingHold, [this] { emptyBindings(); });
}

XTestEventPoster::~XTestEventPoster()
{
    // The keyboard mapping belongs to the server and outlasts this client, so bindings left here
    // would stay in it.
    emptyBindings();
}

bool XTestEventPoster::post(const std::vector<InputEvent>& events)
{
    if (!m_connection.canPostEvents())
        return false;
    // Keys bound on a server that has since gone mean nothing on the new one.
    if (m_connection.connectionNumber() != m_bindingsConnection) {
        // The old number must still be stored here: emptyBindings() sees the mismatch and only
        // forgets the records. With the new number stored first, it would clear those keycodes on
        // the new server, where they may carry real keys.
        emptyBindings();
        m_bindingsConnection = m_connection.connectionNumber();
    }
    const std::optional<std::vector<InputStep>> steps = inputStepsFor(events);
    QHash<quint32, xcb_keycode_t> keycodes;
    if (!steps || !resolveKeys(*steps, keycodes) || !makeRoomToType(*steps))
        return false;
    for (const InputStep& step : *steps)
        carryOut(step, keycodes);
    // xcb only queues requests; without the flush the last events could wait in its buffer until
    // something else sends them.
    xcb_flush(m_connection.get());
    return true;
}

// Every named key must exist on this keyboard before anything is posted.
bool XTestEventPoster::resolveKeys(const std::vector<InputStep>& steps, QHash<quint32, xcb_keycode_t>& keycodes) const
{
    for (const InputStep& step : steps) {
        if (step.kind != Kind::pressKey && step.kind != Kind::releaseKey)
            continue;
        const std::optional<xcb_keycode_t> keycode = m_connection.keycodeFor(step.keysym);
        if (!keycode)
            return false;
        keycodes.insert(step.keysym, *keycode);
    }
    return true;
}

// Bindings are only ever emptied before a message, never in the middle of
// its text: a key already sent must keep its character for the clients that
// read the mapping after the event. A text with more different characters
// than the keyboard has empty keycodes is not typed at all.
bool XTestEventPoster::makeRoomToType(const std::vector<InputStep>& steps)
{
    QSet<xcb_keysym_t> typed;
    for (const InputStep& step : steps) {
        if (step.kind != Kind::typeText)
            continue;
        // UCS-4 keeps a character beyond U+FFFF whole, where UTF-16 would count two surrogates.
        for (const char32_t character : step.text.toUcs4()) {
            if (const std::optional<quint32> keysym = keysymForCharacter(character))
                typed.insert(*keysym);
        }
    }
    // Characters still bound from an earlier text cost no new keycode.
    const auto unbound = std::count_if(typed.cbegin(), typed.cend(),
                                       [this](xcb_keysym_t keysym) { return !m_bindings.contains(keysym); });
    if (unbound == 0)
        return true;
    const qsizetype spare = emptyKeycodes().size();
    if (unbound <= spare)
        return true;
    // Emptying gives back the bound keycodes too. With 5 spare and 3 bound, a text of 7 different
    // characters, 1 of them bound, needs 6 new keycodes: too many for the 5, but all 7 fit in the
    // 8 there are after emptying. A text of 9 is refused.
    if (typed.size() > spare + m_bindings.size())
        return false;
    emptyBindings();
    return true;
}

void XTestEventPoster::carryOut(const InputStep& step, const QHash<quint32, xcb_keycode_t>& keycodes)
{
    switch (step.kind) {
    case Kind::pressKey:
    case Kind::releaseKey:
        m_connection.fakeKey(keycodes.value(step.keysym), step.kind == Kind::pressKey);
        return;
    case Kind::movePointer:
        m_connection.fakeMotion(qint16(step.position.x()), qint16(step.position.y()));
        return;
    case Kind::pressButton:
    case Kind::releaseButton:
        m_connection.fakeButton(step.button, step.kind == Kind::pressButton);
        return;
    case Kind::scroll:
        scroll(step.scrollPixels);
        return;
    case Kind::typeText:
        type(step.text);
        return;
    }
}

void XTestEventPoster::scroll(qint32 pixels)
{
    // A negative count scrolls down: -3 becomes three press and release pairs of button 5. At zero
    // the loop posts nothing.
    const qint32 clicks = m_wheel.add(pixels);
    const quint8 button = clicks > 0 ? kWheelUpButton : kWheelDownButton;
    for (qint32 i = 0; i < std::abs(clicks); ++i) {
        m_connection.fakeButton(button, true);
        m_connection.fakeButton(button, false);
    }
}

void XTestEventPoster::type(const QString& text)
{
    for (const char32_t character : text.toUcs4()) {
        // A control character without a keysym types nothing.
        const std::optional<quint32> keysym = keysymForCharacter(character);
        const std::optional<xcb_keycode_t> keycode = keysym ? bind(*keysym) : std::nullopt;
        if (!keycode)
            continue;
        m_connection.fakeKey(*keycode, true);
        m_connection.fakeKey(*keycode, false);
    }
    // Each text restarts the hold, so older bindings too last the full time from the latest text.
    m_bindingHold.start();
}

std::optional<xcb_keycode_t> XTestEventPoster::bind(xcb_keysym_t keysym)
{
    if (const auto bound = m_bindings.constFind(keysym); bound != m_bindings.constEnd())
        return bound.value();

    int perKeycode = 1;
    // The mapping is read again for each new character. The server handles a connection's requests
    // in order, so the reply already shows the keycode bound just before as taken, and a key press
    // sent after the change finds the new keysym.
    const QList<xcb_keycode_t> empty = emptyKeycodes(&perKeycode);
    if (empty.isEmpty())
        return std::nullopt;
    const xcb_keycode_t keycode = empty.first();
    // Every column gets the keysym, so Shift or a second group changes nothing.
    const QList<xcb_keysym_t> columns(perKeycode, keysym);
    xcb_change_keyboard_mapping(m_connection.get(), 1, keycode, perKeycode, columns.constData());
    m_bindings.insert(keysym, keycode);
    return keycode;
}

QList<xcb_keycode_t> XTestEventPoster::emptyKeycodes(int* perKeycode)
{
    const xcb_setup_t* setup = xcb_get_setup(m_connection.get());
    const quint8 count = setup->max_keycode - setup->min_keycode + 1;
    const auto mapping = m_connection.keyboardMapping(setup->min_keycode, count);
    if (!mapping)
        return {};
    // At least 1, since it divides the reply's length below.
    const int width = std::max<int>(mapping->keysyms_per_keycode, 1);
    if (perKeycode)
        *perKeycode = width;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int rows = xcb_get_keyboard_mapping_keysyms_length(mapping.get()) / width;
    QList<xcb_keycode_t> empty;
    for (int index = 0; index < rows; ++index) {
        const xcb_keysym_t* row = keysyms + index * width;
        // With a min_keycode of 8, an empty row at index 3 is keycode 11.
        if (std::all_of(row, row + width, [](xcb_keysym_t k) { return k == XCB_NO_SYMBOL; }))
            empty.append(xcb_keycode_t(setup->min_keycode + index));
    }
    return empty;
}

void XTestEventPoster::emptyBindings()
{
    m_bindingHold.stop();
    if (m_bindings.isEmpty())
        return;
    if (m_connection.connectionNumber() != m_bindingsConnection) {
        // Made on a server that has gone: nothing there to empty.
        m_bindings.clear();
        return;
    }
    xcb_connection_t* connection = m_connection.get();
    // One keycode is enough to learn how many keysyms a row holds; without a reply, 1 is used.
    const auto mapping = m_connection.keyboardMapping(xcb_get_setup(connection)->min_keycode, 1);
    const int perKeycode = mapping ? mapping->keysyms_per_keycode : 1;
    const QList<xcb_keysym_t> empty(perKeycode, XCB_NO_SYMBOL);
    for (const xcb_keycode_t keycode : std::as_const(m_bindings))
        xcb_change_keyboard_mapping(connection, 1, keycode, perKeycode, empty.constData());
    m_bindings.clear();
    xcb_flush(connection);
}
