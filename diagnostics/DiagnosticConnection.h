#pragma once

#include "diagnostics/DiagnosticLineReader.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <chrono>

class QTcpServer;
class QTcpSocket;

// A plain TCP endpoint on 127.0.0.1:48222 for checking a client on this
// computer: it answers one fixed hello line with one fixed reply line and
// nothing else. No TLS, no trust, no session: it shows only that a client
// reaches the host and speaks protocol version 1. One connection at a time;
// a second client is refused at once.
//
// Main thread only. Owns its listener and its connection; stop() releases
// both and starts a new generation, so that nothing of the old ones changes
// state afterwards.
class DiagnosticConnection : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)

public:
    static constexpr quint16 kPort = 48222;

    explicit DiagnosticConnection(std::chrono::milliseconds handshakeTimeLimit = std::chrono::seconds(5),
                                  QObject* parent = nullptr);
    ~DiagnosticConnection() override;

    QString status() const { return m_status; }
    bool active() const { return m_active; }
    bool hasConnection() const { return m_connection != nullptr; }
    bool handshaken() const { return m_reader.handshaken(); }
    // Received bytes not consumed yet.
    qsizetype bufferedBytes() const { return m_reader.bufferedBytes(); }

    // Stops whatever runs, then listens again.
    void start();
    // Ends the connection and the listener and shows status.
    void stop(const QString& status);

Q_SIGNALS:
    void statusChanged();
    void activeChanged();

private:
    void acceptPending(QTcpServer* listener, const QUuid& generation);
    void accept(QTcpSocket* socket);
    void receive(QTcpSocket* socket, const QUuid& generation);
    void consume(QTcpSocket* socket, const QByteArray& chunk);
    void endConnection(const QString& reason);
    bool isCurrent(const QTcpSocket* socket, const QUuid& generation) const;
    void setStatus(const QString& status);
    void setActive(bool active);

    QString m_status = QStringLiteral("Disconnected");
    bool m_active = false;
    QTcpSocket* m_connection = nullptr;
    QTcpServer* m_listener = nullptr;
    // The handshake limit of the current connection; stopping it cancels it.
    QTimer m_deadline;
    DiagnosticLineReader m_reader;
    QUuid m_generation = QUuid::createUuid();
};
