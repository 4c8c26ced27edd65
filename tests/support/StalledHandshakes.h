#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <memory>
#include <vector>

// Strangers on the network who hold TLS handshakes open: each connection
// sends the first bytes of a ClientHello and then nothing, and connects again
// the moment the host drops it. They come from several loopback addresses, as
// a stranger with a few machines on the tailnet would. Main thread only; it
// runs on the event loop until stopped or destroyed.
class StalledHandshakes {
public:
    // `count` connections to `port` on 127.0.0.1, spread over `addresses`
    // source addresses from 127.0.0.2 up.
    StalledHandshakes(quint16 port, int count, int addresses) : m_port(port), m_addresses(addresses)
    {
        m_sockets.resize(std::size_t(count));
    }

    ~StalledHandshakes() { stop(); }

    void start()
    {
        m_running = true;
        for (std::size_t slot = 0; slot < m_sockets.size(); ++slot)
            open(slot);
    }

    void stop()
    {
        m_running = false;
        m_sockets.clear();
    }

    // Connections the host dropped or refused, each followed by a new one.
    int dropped() const { return m_dropped; }

    static QHostAddress sourceAddress(int index) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + index)); }

private:
    void open(std::size_t slot)
    {
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket* raw = socket.get();
        raw->bind(sourceAddress(int(slot) % m_addresses));
        // A TLS record header announcing a ClientHello, and its first bytes.
        QObject::connect(raw, &QTcpSocket::connected, raw, [raw] { raw->write(QByteArray::fromHex("1603010200010001fc0303")); });
        QObject::connect(raw, &QTcpSocket::stateChanged, &m_context, [this, raw, slot](QAbstractSocket::SocketState state) {
            if (state != QAbstractSocket::UnconnectedState || !m_running || m_sockets[slot].get() != raw)
                return;
            ++m_dropped;
            // Not from inside the socket's own signal: the old socket goes first.
            QMetaObject::invokeMethod(&m_context, [this, slot] {
                if (m_running)
                    open(slot);
            }, Qt::QueuedConnection);
            // Owned by the context until it goes: it dies with this object at the latest.
            QTcpSocket* dropped = m_sockets[slot].release();
            dropped->setParent(&m_context);
            dropped->deleteLater();
        });
        raw->connectToHost(QHostAddress::LocalHost, m_port);
        m_sockets[slot] = std::move(socket);
    }

    const quint16 m_port;
    const int m_addresses;
    // Declared before the sockets: they go first, while it still stands.
    QObject m_context;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
    bool m_running = false;
    int m_dropped = 0;
};
