#pragma once

#include "session/SessionMessage.h"

#include <QString>

#include <optional>
#include <variant>

// The closed vocabulary of remote input: what a client that may control this
// computer can ask for. decode() is the only way a session message becomes a
// command; anything outside the vocabulary or its ranges yields nothing.
//
// JSON form (a session message of kind "input", version 1):
//   {"kind":"input","version":1,"text":"click","x":0.5,"y":0.25}
//   {"kind":"input","version":1,"text":"scroll","y":-40}
//   {"kind":"input","version":1,"text":"text","mid":"Hi"}
//   {"kind":"input","version":1,"text":"key","mid":"return"}
//   {"kind":"input","version":1,"text":"shortcut","mid":"copy"}
// Positions are normalised to the shared display: 0 is the left or top edge,
// 1 the right or bottom edge.
struct InputCommand {
    enum class PointerKind { move, click, rightClick, dragStart, dragMove, dragEnd };

    struct Pointer {
        PointerKind kind;
        double x;
        double y;
        bool operator==(const Pointer&) const = default;
    };
    // Vertical scrolling; positive scrolls up.
    struct Scroll {
        qint32 amount;
        bool operator==(const Scroll&) const = default;
    };
    struct Text {
        QString characters;
        bool operator==(const Text&) const = default;
    };
    struct Key {
        QString name;
        bool operator==(const Key&) const = default;
    };
    struct Shortcut {
        QString name;
        bool operator==(const Shortcut&) const = default;
    };

    // Bounds checked before any event is made.
    static constexpr double kMaximumScroll = 120.0;
    static constexpr qsizetype kMaximumTextUnits = 64;

    std::variant<Pointer, Scroll, Text, Key, Shortcut> value;

    // Pure: reads the message and nothing else. Names compare exactly, case included.
    static std::optional<InputCommand> decode(const SessionMessage& message);

    bool operator==(const InputCommand&) const = default;
};
