#pragma once

#include <QString>

#include <memory>

class SecretBackend;

// The desktop portal's restore tokens, kept in the keyring beside the host's
// identity: one for a session with remote input, one for a screen cast
// alone, since the portal restores each kind only from its own. Losing a
// token only means the user is asked again, so a keyring that fails is not
// an error here.
//
// Main thread only.
class PortalTokenStore {
public:
    // Without a backend nothing is kept.
    PortalTokenStore(std::shared_ptr<SecretBackend> backend, QString service);

    QString load(bool devices) const;
    void save(bool devices, const QString& token) const;

private:
    const std::shared_ptr<SecretBackend> m_backend;
    const QString m_service;
};
