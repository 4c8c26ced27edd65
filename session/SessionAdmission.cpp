#include "session/SessionAdmission.h"

#include "session/PairingInvitation.h"

#include <QSet>

namespace {

using Action = SessionAdmission::Action;

// "controlState" is listed although a client may not send it, so that it reaches its own failure
// text instead of "Unknown message".
const QSet<QString> kPassedOnKinds{
    QStringLiteral("offer"),    QStringLiteral("answer"), QStringLiteral("ice"),
    QStringLiteral("input"),    QStringLiteral("geometry"), QStringLiteral("stop"),
    QStringLiteral("ready"),    QStringLiteral("directoryRequest"), QStringLiteral("directory"),
    QStringLiteral("controlState"),
};
// Ping and pong are settled before this set is consulted and need no entry.
const QSet<QString> kDirectorySessionKinds{
    QStringLiteral("directoryRequest"),
    QStringLiteral("directory"),
    QStringLiteral("stop"),
};

SessionAdmission failure(const char* text)
{
    return {Action::fail, QString::fromUtf8(text), {}, false};
}

SessionAdmission established(const SessionMessage& message, const SessionAdmissionState& state)
{
    if (message.kind == u"ping")
        return {state.connected ? Action::answerPing : Action::ignore, {}, {}, false};
    if (message.kind == u"pong")
        return {Action::ignore, {}, {}, false};
    if (!kPassedOnKinds.contains(message.kind))
        return failure("Unknown message");
    // Only the host states whether control is allowed.
    if (message.kind == u"controlState")
        return failure("Invalid control status sender");
    if (state.peerPurpose == kDirectoryPurpose && !kDirectorySessionKinds.contains(message.kind))
        return failure("Display traffic is not allowed in a directory session");
    return {Action::passOn, {}, {}, false};
}

} // namespace

SessionAdmission admitMessage(const SessionMessage& message, const SessionAdmissionState& state)
{
    if (message.version != SessionMessage::kProtocolVersion)
        return failure("Protocol version mismatch");
    // Tested before the kind is looked at, so even a ping or a hello is answered with
    // checkPairingProof here.
    if (state.provisionalPairing)
        return {Action::checkPairingProof, {}, {}, false};
    // A second hello lands in established and fails there as an unknown message.
    if (state.receivedHello)
        return established(message, state);

    // An approved device that still holds a pairing secret may send its proof
    // before its hello; it is not needed.
    if (state.acceptedThisSession && message.kind == u"pair" && message.proof
        && message.proof->size() == PairingInvitation::kProofBytes) {
        return {Action::ignore, {}, {}, false};
    }
    if (message.kind != u"hello" || !state.acceptedThisSession)
        return failure("Expected authenticated hello");
    // Only an absent text means display; a text that is present but empty fails the check below.
    const QString purpose = message.text.value_or(kDisplayPurpose);
    if (purpose != kDisplayPurpose && purpose != kDirectoryPurpose)
        return failure("Invalid session purpose");
    return {Action::acceptHello, {}, purpose, message.controlVersion == 1};
}

bool helloTakesOver(const SessionAdmissionState& live, const QString& purpose)
{
    return !(live.receivedHello && live.peerPurpose == kDisplayPurpose && purpose == kDirectoryPurpose);
}
