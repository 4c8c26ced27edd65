#pragma once

#include "common/Result.h"
#include "common/SensitiveBytes.h"

#include <QByteArray>
#include <QDateTime>

#include <functional>
#include <memory>

class SecureStore;

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;

// This computer's TLS identity: an ECDSA P-256 key and a self-signed
// certificate over its public key, created once and kept in the keychain
// (account "identity-v1"). Clients pin the host by the certificate's
// fingerprint; nothing else in the certificate is checked by anyone.
//
// A value: copies share the same immutable key and certificate objects.
class DeviceIdentity {
public:
    static const QString kAccount;

    // The persisted form, JSON {"privateKey": base64, "certificate": base64}.
    // The key is wiped when the last Saved that holds it goes; its JSON is
    // kept in wiped memory too. The keyring's own transfer over D-Bus keeps
    // copies this program cannot reach.
    struct Saved {
        ~Saved();

        // X9.63: 0x04, X, Y, private scalar K; 97 bytes.
        QByteArray privateKey;
        QByteArray certificate;

        SensitiveBytes toJson() const;
        static Result<Saved> fromJson(QByteArrayView json);
    };

    using WallClock = std::function<QDateTime()>;

    // Reads "identity-v1", or creates and stores a new identity when there is
    // none. An identity that is there but cannot be read is never replaced.
    static Result<DeviceIdentity> loadOrCreate(SecureStore& store, const WallClock& clock = currentTime);
    // A new key and its certificate, valid from a day before now for 3650 days.
    static Result<Saved> generate(const WallClock& clock = currentTime);
    // Imports the key and certificate and binds them; fails unless the key is a
    // valid P-256 key that matches the certificate's public key.
    static Result<DeviceIdentity> restore(const Saved& saved);

    // The certificate in DER, exactly as stored.
    const QByteArray& certificate() const { return m_certificate; }

    // Installs key and certificate as the TLS context's own identity.
    bool applyTo(SSL_CTX* context) const;

private:
    static QDateTime currentTime();

    std::shared_ptr<EVP_PKEY> m_key;
    std::shared_ptr<X509> m_x509;
    QByteArray m_certificate;
};
