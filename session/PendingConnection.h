#pragma once

#include "platform/SessionConnection.h"
#include "session/SessionFramer.h"
#include "session/SessionMessage.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

// A client connection that is not the session: from its TCP accept through
// its TLS handshake and, for a device that must show more before it may
// become the session, its first messages (the pairing proof, or the hello of
// a device taking over its own session). Each runs under its own deadline,
// side by side with the session and the other pending connections, so a
// stranger who stalls holds only his own connection.
//
// It keeps no session state and tells nobody anything: its owner decides from
// its reports what becomes of it, takes the connection over with release(),
// or drops it by destroying it, which closes the connection without a word.
//
// Main thread only. Its life is its generation: every callback it installs
// holds it weakly and does nothing once it is gone or released. Reports come
// from the connection's callbacks and the deadline, never from inside a call
// of the owner's, and the owner may destroy it inside a report.
class PendingConnection : public QObject {
    Q_OBJECT

public:
    enum class Standing {
        // In the TLS handshake; no certificate judged yet.
        handshaking,
        // Showed an approved device's certificate.
        approved,
        // Showed an unknown certificate while a pairing code is on show.
        pairing,
    };

    struct Reports {
        // The TLS handshake finished.
        std::function<void(PendingConnection* connection)> ready;
        // Messages read, in order of arrival. Reading goes on after the report
        // unless the owner released or dropped the connection.
        std::function<void(PendingConnection* connection, const QList<SessionMessage>& messages)> messages;
        // The connection failed or closed, a frame was invalid, or the
        // deadline passed.
        std::function<void(PendingConnection* connection)> ended;
    };

    // What the session takes over: the connection and the bytes already read
    // of a frame that has not completed.
    struct Handover {
        std::shared_ptr<SessionConnection> connection;
        SessionFramer framer;
    };

    PendingConnection(std::shared_ptr<SessionConnection> connection, qint64 acceptedAt, Reports reports);
    ~PendingConnection() override;

    // The machine a peer address stands for: an IPv4 peer that a dual-stack
    // listener reports as ::ffff:a.b.c.d is the same source as a.b.c.d, and
    // one IPv6 address is one source however it is written.
    static QString sourceOf(const QString& peerAddress);

    // Starts the TLS handshake; `ended` comes if it has not finished within `limit`.
    void start(std::chrono::milliseconds limit);
    void judge(Standing standing, const QString& fingerprint);
    // Reads messages for at most `limit` from now, then reports `ended`.
    void readMessages(std::chrono::milliseconds limit);
    // Hands one frame to the connection; a failure shows as the connection's end.
    void send(QByteArray frame);
    Handover release();

    SessionConnection* connection() const { return m_connection.get(); }
    const QString& source() const { return m_source; }
    qint64 acceptedAt() const { return m_acceptedAt; }
    Standing standing() const { return m_standing; }
    const QString& fingerprint() const { return m_fingerprint; }

private:
    void readNext();
    void received(const QByteArray& chunk, bool isComplete, const std::optional<TessalError>& error);
    void end();

    std::shared_ptr<SessionConnection> m_connection;
    const QString m_source;
    const qint64 m_acceptedAt;
    const Reports m_reports;
    QTimer m_deadline;
    SessionFramer m_framer;
    Standing m_standing = Standing::handshaking;
    QString m_fingerprint;
    bool m_reading = false;
};
