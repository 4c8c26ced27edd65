#pragma once

#include "session/SessionMessage.h"

#include <QString>

// Which messages a session lets through, decided from its state alone. A pure
// rule: the session acts on the answer.
struct SessionAdmissionState {
    bool provisionalPairing = false;
    bool receivedHello = false;
    bool acceptedThisSession = false;
    bool connected = false;
    QString peerPurpose;
};

struct SessionAdmission {
    enum class Action {
        // End the session with "Invalid session: " and the failure text.
        fail,
        // The message is the pairing proof of a provisionally admitted device.
        checkPairingProof,
        answerPing,
        ignore,
        // Hand the message to the coordinator.
        passOn,
        // The client's hello: the session is established with this purpose.
        acceptHello,
    };

    Action action = Action::ignore;
    QString failure;
    QString purpose;
    bool peerSupportsControlState = false;
};

inline const QString kDisplayPurpose = QStringLiteral("display");
inline const QString kDirectoryPurpose = QStringLiteral("directory");

SessionAdmission admitMessage(const SessionMessage& message, const SessionAdmissionState& state);

// Whether the live session's own device, saying hello with `purpose` on a new
// connection, takes that session over. A phone that changed networks comes
// back with the purpose it had and takes over. A directory hello beside a
// display session is the same phone opening its device list while it shows
// this computer, which it means to keep: it ends no display session.
bool helloTakesOver(const SessionAdmissionState& live, const QString& purpose);
