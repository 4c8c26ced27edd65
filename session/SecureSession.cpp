#include "session/SecureSession.h"

#include "common/ObservableProperty.h"

#include <QPointer>

namespace {

const QString kSendLimitExceeded = QStringLiteral("Session send limit exceeded");
const QString kHelloKind = QStringLiteral("hello");

} // namespace

SecureSession::SecureSession(QObject* parent) : QObject(parent) {}

SecureSession::~SecureSession()
{
    if (m_connection)
        m_connection->cancel();
}

void SecureSession::attachConnection(std::shared_ptr<SessionConnection> connection)
{
    m_connection = std::move(connection);
    setStatus(QStringLiteral("Authenticating client…"));
}

void SecureSession::send(const SessionMessage& message)
{
    if (!m_connection)
        return;

    auto json = message.encode();
    if (!json) {
        endSession(json.error().description(), true);
        return;
    }
    // The in-flight test counts the JSON only; the header is accounted below.
    const qint64 jsonBytes = json.value().size();
    if (jsonBytes > SessionFramer::kMaximumMessageBytes || m_sendBytes + jsonBytes > kMaximumBytesInFlight) {
        endSession(kSendLimitExceeded, true);
        return;
    }

    const qint64 frameBytes = jsonBytes + SessionFramer::kHeaderBytes;
    QByteArray frame = SessionFramer::frame(json.value());
    setSendBytes(m_sendBytes + frameBytes);
    if (message.kind == kHelloKind)
        setSentHello(true);

    const QPointer<SecureSession> self(this);
    const QUuid sessionID = m_sessionID;
    m_connection->send(std::move(frame), [self, sessionID, frameBytes](std::optional<TessalError> error) {
        if (!self || self->m_sessionID != sessionID)
            return;
        self->setSendBytes(self->m_sendBytes - frameBytes);
        if (error)
            self->endSession(error->description(), true);
    });
}

void SecureSession::endSession(const QString& reason, bool reconnectAllowed)
{
    m_sessionID = QUuid::createUuid();
    if (const auto connection = std::exchange(m_connection, nullptr))
        connection->cancel();
    setSentHello(false);
    setReconnectAllowed(reconnectAllowed);
    m_framer = SessionFramer();
    setSendBytes(0);
    setStatus(reason);
}

void SecureSession::setStatus(const QString& status)
{
    assignObservable(this, m_status, status, &SecureSession::statusChanged);
}

void SecureSession::setReconnectAllowed(bool allowed)
{
    assignObservable(this, m_reconnectAllowed, allowed, &SecureSession::reconnectAllowedChanged);
}

void SecureSession::setSendBytes(qint64 bytes)
{
    assignObservable(this, m_sendBytes, bytes, &SecureSession::sendBytesChanged);
}

void SecureSession::setSentHello(bool sent)
{
    assignObservable(this, m_sentHello, sent, &SecureSession::sentHelloChanged);
}
