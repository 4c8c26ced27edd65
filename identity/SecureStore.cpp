/*
 * Reads and writes one byte array per account, through the secret backend or in a shared map.
 * Which of the two serves a call depends on whether m_memory is set, and in this code only
 * inMemory() sets it. Backend outcomes become a value, an empty optional or an error that names
 * the failed step.
 */
#include "identity/SecureStore.h"

#include "platform/SecretBackend.h"

namespace {

TessalError keychainError(const char* operation, int code)
{
    // The operation fills %1 and the code %2: "read" with 7 gives "Keychain read failed (7).".
    return TessalError{QStringLiteral("Keychain %1 failed (%2).").arg(QLatin1StringView(operation)).arg(code)};
}

} // namespace

SecureStore::SecureStore(QString service, std::shared_ptr<SecretBackend> backend)
    : m_service(std::move(service)), m_backend(std::move(backend))
{
}

SecureStore SecureStore::inMemory(QString service)
{
    // The backend is null here, so read() and write() must test m_memory before they touch
    // m_backend.
    SecureStore store(std::move(service), nullptr);
    store.m_memory = std::make_shared<QMap<QString, QByteArray>>();
    return store;
}

Result<std::optional<QByteArray>> SecureStore::read(const QString& account)
{
    if (m_memory) {
        const auto found = m_memory->constFind(account);
        if (found == m_memory->constEnd())
            return std::optional<QByteArray>();
        return std::optional<QByteArray>(found.value());
    }

    QByteArray data;
    const SecretBackend::Status status = m_backend->copyData(m_service, account, data);
    switch (status.outcome) {
    case SecretBackend::Outcome::success:
        return std::optional<QByteArray>(std::move(data));
    case SecretBackend::Outcome::itemNotFound:
        return std::optional<QByteArray>();
    case SecretBackend::Outcome::failure:
        break;
    }
    return keychainError("read", status.code);
}

Result<void> SecureStore::write(const QString& account, const QByteArray& bytes)
{
    if (m_memory) {
        m_memory->insert(account, bytes);
        return {};
    }

    // Updating comes first and adding follows only itemNotFound, so an existing item is replaced
    // and a failed update ends the write with its own error text.
    const SecretBackend::Status update = m_backend->updateData(m_service, account, bytes);
    switch (update.outcome) {
    case SecretBackend::Outcome::success:
        return {};
    case SecretBackend::Outcome::itemNotFound:
        break;
    case SecretBackend::Outcome::failure:
        return keychainError("update", update.code);
    }

    const SecretBackend::Status add = m_backend->addItem(m_service, account, bytes);
    if (add.outcome != SecretBackend::Outcome::success)
        return keychainError("write", add.code);
    return {};
}
