#include "platform/linux/TlsListener.h"

#include "platform/linux/SocketAddress.h"

#include "platform/linux/TlsConnection.h"

#include <QPointer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

constexpr int kBacklog = 16;

// Only a literal address: a name or a wildcard would bind more than the one
// address the host was told to use.
std::optional<SocketAddress> bindableAddress(const QString& address, quint16 port)
{
    auto parsed = SocketAddress::parse(address, port);
    if (!parsed || parsed->isWildcard())
        return std::nullopt;
    return parsed;
}

void setOption(int fd, int level, int option, int value)
{
    // A refused option leaves the connection usable, only less watchful.
    ::setsockopt(fd, level, option, &value, sizeof value);
}

} // namespace

TlsListener::TlsListener(SecureListenerParameters parameters, UniqueHandle<SSL_CTX, SSL_CTX_free> context,
                         SocketBio::Method bioMethod)
    : m_parameters(std::move(parameters)), m_context(std::move(context)), m_bioMethod(std::move(bioMethod))
{
}

TlsListener::~TlsListener()
{
    // Stop watching before the descriptor closes.
    m_notifier.reset();
}

bool TlsListener::isBindableAddress(const QString& address)
{
    return bindableAddress(address, 0).has_value();
}

void TlsListener::setStateHandler(StateHandler handler)
{
    m_stateHandler = std::move(handler);
}

void TlsListener::setConnectionHandler(ConnectionHandler handler)
{
    m_connectionHandler = std::move(handler);
}

void TlsListener::start()
{
    if (m_started || m_cancelled)
        return;
    m_started = true;
    const int error = openSocket();
    if (error != 0) {
        m_socket.reset();
        report(State::failed, error);
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_socket.get(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_guard.get(), [this] { acceptPending(); });
    report(State::ready, 0);
}

void TlsListener::cancel()
{
    m_cancelled = true;
    m_notifier.reset();
    m_socket.reset();
}

int TlsListener::openSocket()
{
    const std::optional<SocketAddress> address = bindableAddress(m_parameters.address, m_parameters.port);
    if (!address)
        return EINVAL;
    const int family = address->family();
    m_socket.reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_socket)
        return errno;
    // A restarted host must not wait for the previous run's TIME_WAIT sockets.
    setOption(m_socket.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (family == AF_INET6)
        setOption(m_socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
    if (::bind(m_socket.get(), address->get(), address->length) != 0)
        return errno;
    if (::listen(m_socket.get(), kBacklog) != 0)
        return errno;
    return 0;
}

void TlsListener::acceptPending()
{
    const QPointer<QObject> alive(m_guard.get());
    while (!m_cancelled) {
        SocketAddress peer;
        peer.length = sizeof peer.storage;
        const int fd = ::accept4(m_socket.get(), peer.get(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: stop accepting rather than spin.
            m_notifier->setEnabled(false);
            report(State::failed, error);
            return;
        }
        UniqueFd socket(fd);
        prepareAccepted(fd);
        auto connection
            = TlsConnection::create(std::move(socket), peer.host(), m_context.get(), m_bioMethod, m_parameters.verifyClient);
        if (!connection || !m_connectionHandler)
            continue;
        const ConnectionHandler handler = m_connectionHandler;
        handler(std::move(connection));
        // The handler may have cancelled or destroyed this listener.
        if (!alive)
            return;
    }
}

void TlsListener::prepareAccepted(int fd) const
{
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, m_parameters.keepAliveIdleSeconds);
    // Messages go out as they are written: an offer behind a small message
    // otherwise waits for the device's delayed acknowledgement (40 ms).
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

void TlsListener::report(State state, int posixError)
{
    const QString description
        = posixError == 0 ? QString() : QString::fromStdString(std::generic_category().message(posixError));
    QMetaObject::invokeMethod(
        m_guard.get(),
        [this, state, posixError, description] {
            if (m_cancelled || !m_stateHandler)
                return;
            const StateHandler handler = m_stateHandler;
            handler(state, posixError, description);
        },
        Qt::QueuedConnection);
}
