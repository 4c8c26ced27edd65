/*
 * Carries a connection from its acceptance to the moment its owner takes it over or drops it.
 * start() runs the handshake, readMessages() begins a loop in which readNext() and received() take
 * turns, and failures, closes, bad frames and the deadline all meet in end(). Since a report may
 * destroy the object, the callbacks given to the connection hold it through a QPointer and test
 * m_connection, which release() leaves null.
 */
#include "session/PendingConnection.h"

#include <QHostAddress>
#include <QPointer>

// m_source is read from m_connection, not from the parameter, which has already been moved from;
// this relies on m_connection being declared before m_source.
PendingConnection::PendingConnection(std::shared_ptr<SessionConnection> connection, qint64 acceptedAt, Reports reports)
    : m_connection(std::move(connection)),
      m_source(sourceOf(m_connection->peerAddress())),
      m_acceptedAt(acceptedAt),
      m_reports(std::move(reports))
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { end(); });
}

QString PendingConnection::sourceOf(const QString& peerAddress)
{
    const QHostAddress address(peerAddress);
    // Text that is no IP address is kept as it stands and so is its own source.
    if (address.isNull())
        return peerAddress;
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4).toString() : address.toString();
}

PendingConnection::~PendingConnection()
{
    if (m_connection)
        m_connection->cancel();
}

void PendingConnection::start(std::chrono::milliseconds limit)
{
    m_deadline.start(limit);
    const QPointer<PendingConnection> self(this);
    m_connection->setStateHandler([self](SessionConnection::State state, const std::optional<TessalError>&) {
        if (!self || !self->m_connection)
            return;
        if (state == SessionConnection::State::failed) {
            self->end();
        } else if (state == SessionConnection::State::ready) {
            // Copied before the call: the owner may destroy this object, and m_reports with it,
            // while the function runs.
            if (const auto ready = self->m_reports.ready)
                ready(self);
        }
    });
    m_connection->start();
}

void PendingConnection::judge(Standing standing, const QString& fingerprint)
{
    m_standing = standing;
    m_fingerprint = fingerprint;
}

void PendingConnection::readMessages(std::chrono::milliseconds limit)
{
    m_deadline.start(limit);
    // A second call only moves the deadline; two reading loops at once would split the byte stream
    // between them.
    if (!std::exchange(m_reading, true))
        readNext();
}

void PendingConnection::send(QByteArray frame)
{
    const QPointer<PendingConnection> self(this);
    m_connection->send(std::move(frame), [self](const std::optional<TessalError>& error) {
        if (self && self->m_connection && error)
            self->end();
    });
}

PendingConnection::Handover PendingConnection::release()
{
    m_deadline.stop();
    return {std::exchange(m_connection, nullptr), std::exchange(m_framer, SessionFramer())};
}

void PendingConnection::readNext()
{
    const QPointer<PendingConnection> self(this);
    m_connection->receive(1, SessionFramer::kMaximumChunkBytes,
                          [self](const QByteArray& chunk, bool isComplete, const std::optional<TessalError>& error) {
                              if (self && self->m_connection)
                                  self->received(chunk, isComplete, error);
                          });
}

void PendingConnection::received(const QByteArray& chunk, bool isComplete, const std::optional<TessalError>& error)
{
    auto messages = m_framer.append(chunk);
    if (!messages) {
        end();
        return;
    }
    if (!messages.value().isEmpty()) {
        const QPointer<PendingConnection> self(this);
        if (const auto report = m_reports.messages)
            report(this, messages.value());
        if (!self || !m_connection)
            return;
    }
    // Looked at after the messages, so those in a last chunk that comes together with the close
    // still count.
    if (isComplete || error)
        end();
    else
        readNext();
}

void PendingConnection::end()
{
    m_deadline.stop();
    if (const auto ended = m_reports.ended)
        ended(this);
}
