#pragma once

#include "common/Result.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

class SecretBackend;

// The host's secret-bearing records, one opaque item per account under one
// service name, kept in the system's secret store. Every read goes to the
// store; nothing is cached. With a memory map the store works on the map
// instead and touches no secret store at all.
//
// Main thread only.
class SecureStore {
public:
    // The service name of the host role.
    static constexpr QLatin1StringView kHostService{"com.wendlecraft.tessal.host.secure"};

    SecureStore(QString service, std::shared_ptr<SecretBackend> backend);
    static SecureStore inMemory(QString service);

    const QString& service() const { return m_service; }

    // The item's bytes, or nothing when there is no item.
    // Fails with "Keychain read failed (N).".
    Result<std::optional<QByteArray>> read(const QString& account);
    // Creates the item or replaces its data. Fails with
    // "Keychain update failed (N)." or "Keychain write failed (N).".
    Result<void> write(const QString& account, const QByteArray& bytes);

private:
    QString m_service;
    std::shared_ptr<SecretBackend> m_backend;
    // Shared so that copies of an in-memory store see one map, as copies of a
    // keychain-backed store see one keychain.
    std::shared_ptr<QMap<QString, QByteArray>> m_memory;
};
