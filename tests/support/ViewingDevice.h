/*
 * Joins a TestClient and a VideoReceiver: an "offer" builds a new receiver, whose answer and
 * candidates return through the client, and later "ice" messages go to that receiver. The query
 * methods filter the messages the client has kept.
 */
#pragma once

#include "identity/DeviceIdentity.h"
#include "session/RemoteControlStatus.h"
#include "session/SessionMessage.h"
#include "support/TestClient.h"
#include "support/VideoReceiver.h"

#include <QList>

#include <memory>
#include <optional>

// A device that watches: the protocol client, with a video receiver that
// answers the host's offers through it. Main thread only.
struct ViewingDevice {
    explicit ViewingDevice(std::optional<DeviceIdentity::Saved> identity = std::nullopt)
        : ViewingDevice([&] {
            TestClient::Options options;
            options.identity = std::move(identity);
            return options;
        }())
    {
    }

    // The handler captures this, so the device has to stay at its address.
    explicit ViewingDevice(TestClient::Options options) : client(std::move(options))
    {
        client.setAnswersPings(true);
        QObject::connect(&client, &TestClient::messageReceived, &client, [this](const SessionMessage& message) {
            if (message.kind == u"offer") {
                // A further offer destroys the earlier receiver along with its connections, and
                // the counters start again at 0.
                receiver = std::make_unique<VideoReceiver>();
                QObject::connect(receiver.get(), &VideoReceiver::answerReady, &client,
                                 [this](const SessionMessage& answer) { client.send(answer); });
                QObject::connect(receiver.get(), &VideoReceiver::candidateReady, &client,
                                 [this](const SessionMessage& candidate) { client.send(candidate); });
                // Called after both signals are connected. The offer has to carry text.
                receiver->takeOffer(*message.text);
            } else if (message.kind == u"ice" && receiver) {
                // Candidates that come before the first offer are dropped.
                receiver->addCandidate(message);
            }
        });
    }

    QList<SessionMessage> received(const QString& kind) const
    {
        QList<SessionMessage> found;
        for (const SessionMessage& message : client.messages()) {
            if (message.kind == kind)
                found.append(message);
        }
        return found;
    }

    // In order of arrival; each "controlState" message has to carry its control value.
    QList<RemoteControlStatus> controlStates() const
    {
        QList<RemoteControlStatus> states;
        for (const SessionMessage& message : received(QStringLiteral("controlState")))
            states.append(*message.control);
        return states;
    }

    qint64 framesDecoded() const { return receiver ? receiver->framesDecoded() : 0; }

    TestClient client;
    // Declared after client and so destroyed first, while the client it sends through still
    // exists.
    std::unique_ptr<VideoReceiver> receiver;
};

