/*
 * Keeps one token for each session kind in the secret backend, as UTF-8 under a shared service and
 * an account picked by the flag. With no backend, a failed read or a missing entry, load() gives
 * an empty string.
 */
#include "platform/linux/portal/PortalTokenStore.h"

#include "platform/SecretBackend.h"

namespace {

QString accountFor(bool devices)
{
    return devices ? QStringLiteral("desktop-portal-remote-desktop") : QStringLiteral("desktop-portal-screen-cast");
}

} // namespace

PortalTokenStore::PortalTokenStore(std::shared_ptr<SecretBackend> backend, QString service)
    : m_backend(std::move(backend))
    , m_service(std::move(service))
{
}

QString PortalTokenStore::load(bool devices) const
{
    QByteArray data;
    if (!m_backend || m_backend->copyData(m_service, accountFor(devices), data).outcome != SecretBackend::Outcome::success)
        return {};
    return QString::fromUtf8(data);
}

void PortalTokenStore::save(bool devices, const QString& token) const
{
    if (!m_backend || token.isEmpty())
        return;
    const QByteArray data = token.toUtf8();
    // Adding follows only itemNotFound; after another outcome, such as a refusal, nothing more is
    // tried.
    if (m_backend->updateData(m_service, accountFor(devices), data).outcome == SecretBackend::Outcome::itemNotFound)
        m_backend->addItem(m_service, accountFor(devices), data);
}
