#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

// Builds output of the Tailscale tool's `status --json` for tests.
namespace tailscale_json {

inline QJsonObject node(const QString& id, const QString& hostName,
                        const QStringList& addresses = {QStringLiteral("100.64.0.1")})
{
    return QJsonObject{
        {QLatin1StringView("ID"), id},
        {QLatin1StringView("HostName"), hostName},
        {QLatin1StringView("DNSName"), hostName.toLower() + QStringLiteral(".example.ts.net.")},
        {QLatin1StringView("OS"), QStringLiteral("linux")},
        {QLatin1StringView("Online"), true},
        {QLatin1StringView("TailscaleIPs"), QJsonArray::fromStringList(addresses)},
    };
}

inline QJsonObject selfNode()
{
    return node(QStringLiteral("self-id"), QStringLiteral("This Computer"),
                {QStringLiteral("100.101.102.103"), QStringLiteral("fd7a:115c:a1e0::53")});
}

// A "Running" status with this computer and the given peers (key -> node).
inline QJsonObject running(const QJsonObject& peers = {})
{
    return QJsonObject{
        {QLatin1StringView("BackendState"), QStringLiteral("Running")},
        {QLatin1StringView("Self"), selfNode()},
        {QLatin1StringView("Peer"), peers},
        {QLatin1StringView("CurrentTailnet"), QJsonObject{{QLatin1StringView("Name"), QStringLiteral("example.ts.net")}}},
    };
}

inline QByteArray bytes(const QJsonObject& status)
{
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

// The status padded with trailing spaces to exactly size bytes.
inline QByteArray paddedTo(const QJsonObject& status, qsizetype size)
{
    QByteArray json = bytes(status);
    return json + QByteArray(size - json.size(), ' ');
}

} // namespace tailscale_json
