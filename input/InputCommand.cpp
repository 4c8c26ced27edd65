/*
 * Turns a session message into one typed command, or into nothing. Kind, version and the presence
 * of text are tested first; text then picks the action, and each action tests just the fields it
 * uses. The code that carries a command out relies on this and does not test coordinates, amounts
 * or names again.
 */
#include "input/InputCommand.h"

#include <array>
#include <cmath>
#include <utility>

namespace {

constexpr std::array kPointerActions{
    std::pair{u"move", InputCommand::PointerKind::move},
    std::pair{u"click", InputCommand::PointerKind::click},
    std::pair{u"rightClick", InputCommand::PointerKind::rightClick},
    std::pair{u"dragStart", InputCommand::PointerKind::dragStart},
    std::pair{u"dragMove", InputCommand::PointerKind::dragMove},
    std::pair{u"dragEnd", InputCommand::PointerKind::dragEnd},
};

// Each name here needs an entry in kKeyCodes of RemoteInput.cpp, because a name missing there
// falls back to key code 0.
constexpr std::array kKeyNames{u"return", u"tab", u"space", u"delete", u"escape", u"left", u"right", u"down", u"up"};

// RemoteInput::shortcut() takes any name it does not test for as openTerminal, so a name added
// here needs a branch there.
constexpr std::array kShortcutNames{u"selectAll", u"copy",        u"paste",        u"undo",
                                    u"spotlight", u"switchApp",   u"showWindows",  u"openTerminal",
                                    u"previousDesktop",           u"nextDesktop"};

template <typename Names>
bool isOneOf(const std::optional<QString>& name, const Names& names)
{
    if (!name)
        return false;
    for (const char16_t* candidate : names) {
        if (*name == QStringView(candidate))
            return true;
    }
    return false;
}

// NaN fails both comparisons, so it is refused along with the out-of-range values.
bool isUnitCoordinate(const std::optional<double>& value)
{
    return value && std::isfinite(*value) && *value >= 0.0 && *value <= 1.0;
}

} // namespace

std::optional<InputCommand> InputCommand::decode(const SessionMessage& message)
{
    if (message.kind != u"input" || message.version != SessionMessage::kProtocolVersion || !message.text)
        return std::nullopt;
    const QString& action = *message.text;

    for (const auto& [name, kind] : kPointerActions) {
        if (action != QStringView(name))
            continue;
        if (!isUnitCoordinate(message.x) || !isUnitCoordinate(message.y))
            return std::nullopt;
        return InputCommand{Pointer{kind, *message.x, *message.y}};
    }
    if (action == u"scroll") {
        if (!message.y || !std::isfinite(*message.y) || std::abs(*message.y) > kMaximumScroll)
            return std::nullopt;
        // The limit is tested before the fraction is cut off: 120.5 is refused, while -40.7
        // becomes -40. It also keeps the cast within the range of qint32.
        return InputCommand{Scroll{static_cast<qint32>(std::trunc(*message.y))}};
    }
    if (action == u"text") {
        // size() counts UTF-16 units, so a character outside the basic plane, as many emoji are,
        // uses two of the 64.
        if (!message.mid || message.mid->isEmpty() || message.mid->size() > kMaximumTextUnits)
            return std::nullopt;
        return InputCommand{Text{*message.mid}};
    }
    if (action == u"key") {
        if (!isOneOf(message.mid, kKeyNames))
            return std::nullopt;
        return InputCommand{Key{*message.mid}};
    }
    if (action == u"shortcut") {
        if (!isOneOf(message.mid, kShortcutNames))
            return std::nullopt;
        return InputCommand{Shortcut{*message.mid}};
    }
    return std::nullopt;
}
