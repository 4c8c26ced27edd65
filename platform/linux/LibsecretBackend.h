#pragma once

#include "platform/SecretBackend.h"

// Secret Service items through libsecret's synchronous API. Items carry the
// attributes "service" and "account" and nothing else that matters for
// lookups, so `secret-tool lookup service S account A` finds them. New items
// go into the default collection (the login keyring). Error codes are the
// GError codes libsecret reports.
class LibsecretBackend final : public SecretBackend {
public:
    Status copyData(const QString& service, const QString& account, QByteArray& data) override;
    Status updateData(const QString& service, const QString& account, const QByteArray& data) override;
    Status addItem(const QString& service, const QString& account, const QByteArray& data) override;
};
