// The diagnostic hello. Lines end with a single line feed (no carriage
// return); all text is ASCII.
//
//   client -> host   "TESSAL HELLO 1\n"   (15 bytes, sent as soon as connected)
//   host -> client   "TESSAL READY 1\n"   (15 bytes, only after a correct hello)
//
// After the reply the host expects nothing more: any further byte ends the
// connection, and the client closes it when it is done. A client that sends no
// correct hello within the handshake limit is disconnected.
#include "diagnostics/DiagnosticConnection.h"

#include "common/ObservableProperty.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

const QByteArray kReply = QByteArrayLiteral("TESSAL READY 1\n");

const QString kDisconnected = QStringLiteral("Disconnected");
const QString kListening = QStringLiteral("Listening on 127.0.0.1:48222");
const QString kListeningSuffix = QStringLiteral(" · Listening on 127.0.0.1:48222");
const QString kListenerFailed = QStringLiteral("Listener failed: ");
const QString kTooLarge = QStringLiteral("Invalid handshake: message too large");
const QString kMismatch = QStringLiteral("Protocol mismatch or unexpected message");
const QString kUnexpectedData = QStringLiteral("Unexpected session data");
const QString kPeerDisconnected = QStringLiteral("Peer disconnected");

// Releases a socket object from inside one of its own signals: it is closed at
// once and deleted once control is back in the event loop.
void release(QTcpSocket* socket)
{
    socket->abort();
    socket->deleteLater();
}

} // namespace

DiagnosticConnection::DiagnosticConnection(std::chrono::milliseconds handshakeTimeLimit, QObject* parent)
    : QObject(parent)
{
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    m_deadline.setInterval(handshakeTimeLimit);
    // A stopped timer never fires, so the current connection is the one it was started for.
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_connection && !m_reader.handshaken())
            endConnection(QStringLiteral("Handshake timed out"));
    });
}

DiagnosticConnection::~DiagnosticConnection() = default;

void DiagnosticConnection::start()
{
    stop(kDisconnected);
    const QUuid generation = m_generation;

    auto* listener = new QTcpServer(this);
    m_listener = listener;
    setActive(true);
    setStatus(QStringLiteral("Starting listener…"));
    connect(listener, &QTcpServer::newConnection, this,
            [this, listener, generation] { acceptPending(listener, generation); });
    connect(listener, &QTcpServer::acceptError, this, [this, listener, generation] {
        if (generation == m_generation)
            stop(kListenerFailed + listener->errorString());
    });
    if (!listener->listen(QHostAddress(QHostAddress::LocalHost), kPort)) {
        stop(kListenerFailed + listener->errorString());
        return;
    }
    setStatus(kListening);
}

void DiagnosticConnection::stop(const QString& status)
{
    m_generation = QUuid::createUuid();
    m_deadline.stop();
    if (QTcpSocket* connection = std::exchange(m_connection, nullptr))
        release(connection);
    if (QTcpServer* listener = std::exchange(m_listener, nullptr)) {
        // Closed now, so that a restart can bind the port again at once.
        listener->close();
        listener->deleteLater();
    }
    m_reader.reset();
    setActive(false);
    setStatus(status);
}

void DiagnosticConnection::acceptPending(QTcpServer* listener, const QUuid& generation)
{
    while (QTcpSocket* socket = listener->nextPendingConnection()) {
        if (generation != m_generation || m_connection)
            release(socket);
        else
            accept(socket);
    }
}

void DiagnosticConnection::accept(QTcpSocket* socket)
{
    const QUuid generation = m_generation;
    socket->setParent(this);
    m_connection = socket;
    m_reader.reset();
    m_deadline.start();

    connect(socket, &QTcpSocket::readyRead, this, [this, socket, generation] { receive(socket, generation); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket, generation] {
        receive(socket, generation);
        if (isCurrent(socket, generation))
            endConnection(kPeerDisconnected);
    });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, socket, generation](QAbstractSocket::SocketError error) {
                receive(socket, generation);
                if (!isCurrent(socket, generation))
                    return;
                if (error == QAbstractSocket::RemoteHostClosedError)
                    endConnection(kPeerDisconnected);
                else if (socket->bytesToWrite() > 0) // the reply was still on its way
                    endConnection(QStringLiteral("Send failed: ") + socket->errorString());
                else
                    endConnection(QStringLiteral("Connection failed: ") + socket->errorString());
            });
    // An accepted socket is connected already.
    setStatus(QStringLiteral("Checking protocol…"));
}

void DiagnosticConnection::receive(QTcpSocket* socket, const QUuid& generation)
{
    while (isCurrent(socket, generation) && socket->bytesAvailable() > 0)
        consume(socket, socket->read(DiagnosticLineReader::kMaximumReceiveBytes));
}

void DiagnosticConnection::consume(QTcpSocket* socket, const QByteArray& chunk)
{
    using Outcome = DiagnosticLineReader::Outcome;
    switch (m_reader.append(chunk)) {
    case Outcome::waiting:
        return;
    case Outcome::tooLarge:
        endConnection(kTooLarge);
        return;
    case Outcome::mismatch:
        endConnection(kMismatch);
        return;
    case Outcome::unexpectedData:
        endConnection(kUnexpectedData);
        return;
    case Outcome::hello:
        break;
    }

    m_deadline.stop();
    setStatus(QStringLiteral("Diagnostic connected · Protocol 1 · Not paired"));
    if (socket->write(kReply) != kReply.size())
        endConnection(QStringLiteral("Send failed: ") + socket->errorString());
}

void DiagnosticConnection::endConnection(const QString& reason)
{
    m_deadline.stop();
    if (QTcpSocket* connection = std::exchange(m_connection, nullptr))
        release(connection);
    m_reader.reset();
    setStatus(reason + kListeningSuffix);
}

bool DiagnosticConnection::isCurrent(const QTcpSocket* socket, const QUuid& generation) const
{
    return generation == m_generation && socket == m_connection;
}

void DiagnosticConnection::setStatus(const QString& status)
{
    assignObservable(this, m_status, status, &DiagnosticConnection::statusChanged);
}

void DiagnosticConnection::setActive(bool active)
{
    assignObservable(this, m_active, active, &DiagnosticConnection::activeChanged);
}
