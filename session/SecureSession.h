#pragma once

#include "platform/SessionConnection.h"
#include "session/SessionFramer.h"
#include "session/SessionMessage.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>

// The host's one endpoint for clients: the current connection, its framing
// and the bytes in flight to it. Every end of a client session goes through
// endSession, which starts a new generation (sessionID): work started under an
// older one (send completions among it) changes nothing afterwards.
//
// Main thread only. Owns the current connection and cancels it at session end.
class SecureSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool reconnectAllowed READ reconnectAllowed NOTIFY reconnectAllowedChanged)
    Q_PROPERTY(qint64 sendBytes READ sendBytes NOTIFY sendBytesChanged)
    Q_PROPERTY(bool sentHello READ sentHello NOTIFY sentHelloChanged)

public:
    // Bytes of JSON that may be in flight to the connection, the new message included.
    static constexpr qint64 kMaximumBytesInFlight = 524287;

    explicit SecureSession(QObject* parent = nullptr);
    ~SecureSession() override;

    QString status() const { return m_status; }
    bool reconnectAllowed() const { return m_reconnectAllowed; }
    qint64 sendBytes() const { return m_sendBytes; }
    bool sentHello() const { return m_sentHello; }
    QUuid sessionID() const { return m_sessionID; }
    bool hasConnection() const { return m_connection != nullptr; }

    // Makes connection the current one.
    void attachConnection(std::shared_ptr<SessionConnection> connection);

    // Encodes, frames and hands one message to the connection. Never fails to
    // the caller: an oversized message, too many bytes in flight or a send
    // error ends the session. Without a connection the message is dropped.
    void send(const SessionMessage& message);

    // The single teardown path of a client session.
    void endSession(const QString& reason, bool reconnectAllowed);

Q_SIGNALS:
    void statusChanged();
    void reconnectAllowedChanged();
    void sendBytesChanged();
    void sentHelloChanged();

private:
    void setStatus(const QString& status);
    void setReconnectAllowed(bool allowed);
    void setSendBytes(qint64 bytes);
    void setSentHello(bool sent);

    QString m_status = QStringLiteral("Stopped");
    bool m_reconnectAllowed = true;
    qint64 m_sendBytes = 0;
    bool m_sentHello = false;
    QUuid m_sessionID = QUuid::createUuid();
    std::shared_ptr<SessionConnection> m_connection;
    SessionFramer m_framer;
};
