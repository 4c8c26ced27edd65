#pragma once

#include <QByteArray>
#include <QString>

// The system's store of secret items, found by (service, account). On Linux
// the Secret Service; tests use a fake. Each operation is a short synchronous
// call made on the main thread.
class SecretBackend {
public:
    enum class Outcome { success, itemNotFound, failure };

    struct Status {
        Outcome outcome = Outcome::success;
        // The library's error code when outcome is failure.
        int code = 0;
    };

    virtual ~SecretBackend() = default;

    // The item's bytes into data on success.
    virtual Status copyData(const QString& service, const QString& account, QByteArray& data) = 0;
    // Replaces the data of an existing item; its attributes stay as they are.
    virtual Status updateData(const QString& service, const QString& account, const QByteArray& data) = 0;
    // Creates a new item, readable only by this user while their session is unlocked.
    virtual Status addItem(const QString& service, const QString& account, const QByteArray& data) = 0;
};
