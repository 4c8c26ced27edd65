/*
 * Keeps secrets in a map under a joined service and account key. Each operation logs its name and
 * account first, then returns its preset failure if there is one, and only then touches the map. A
 * failed call is therefore logged but changes nothing.
 */
#pragma once

#include "platform/SecretBackend.h"

#include <QMap>
#include <QStringList>

// A secret store in a map, recording every call, that can be told to fail.
class FakeSecretBackend final : public SecretBackend {
public:
    Status copyData(const QString& service, const QString& account, QByteArray& data) override
    {
        calls.append(QStringLiteral("copy ") + account);
        if (copyFailure)
            return *copyFailure;
        const auto found = items.constFind(key(service, account));
        // A missing item leaves the caller's data as it was.
        if (found == items.constEnd())
            return {Outcome::itemNotFound, 0};
        data = found.value();
        return {};
    }

    Status updateData(const QString& service, const QString& account, const QByteArray& data) override
    {
        calls.append(QStringLiteral("update ") + account);
        if (updateFailure)
            return *updateFailure;
        auto found = items.find(key(service, account));
        // Update does not create a missing item; that takes addItem().
        if (found == items.end())
            return {Outcome::itemNotFound, 0};
        found.value() = data;
        return {};
    }

    Status addItem(const QString& service, const QString& account, const QByteArray& data) override
    {
        calls.append(QStringLiteral("add ") + account);
        if (addFailure)
            return *addFailure;
        // Insert replaces an existing value, so adding the same item twice keeps the second and
        // reports no duplicate.
        items.insert(key(service, account), data);
        return {};
    }

    static QString key(const QString& service, const QString& account) { return service + u'/' + account; }

    QMap<QString, QByteArray> items;
    QStringList calls;
    // Once set, a failure applies to every call of its operation until reset.
    std::optional<Status> copyFailure;
    std::optional<Status> updateFailure;
    std::optional<Status> addFailure;
};
