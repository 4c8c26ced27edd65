#pragma once

#include "session/SessionMessage.h"

// The "input" messages a device sends, for tests.
inline SessionMessage inputMove(double x, double y)
{
    SessionMessage message = SessionMessage::ofKind(QStringLiteral("input"));
    message.text = QStringLiteral("move");
    message.x = x;
    message.y = y;
    return message;
}
