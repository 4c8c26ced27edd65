#include "tailnet/Snapshot.h"

#include "common/PlatformTexts.h"
#include "common/TailnetAddress.h"

#include <QCollator>
#include <QLocale>
#include <QSet>

#include <algorithm>

namespace {

const QString kRunning = QStringLiteral("Running");
const QString kUnknownBackend = QStringLiteral("Unknown");
const QString kSelfKey = QStringLiteral("self");
const QString kUnnamedDevice = QStringLiteral("Unnamed device");
const QString kUnknownPlatform = QStringLiteral("Unknown");

// Peer keys in ascending Unicode code point order, which is the byte order of
// their UTF-8 form (UTF-16 code units would put U+FFFF after U+10000).
QList<const TailscaleStatus::PeerEntry*> inKeyOrder(const QList<TailscaleStatus::PeerEntry>& peers)
{
    QList<QPair<QByteArray, const TailscaleStatus::PeerEntry*>> keyed;
    keyed.reserve(peers.size());
    for (const auto& entry : peers)
        keyed.append({entry.key.toUtf8(), &entry});
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<const TailscaleStatus::PeerEntry*> ordered;
    ordered.reserve(keyed.size());
    for (const auto& [key, entry] : keyed)
        ordered.append(entry);
    return ordered;
}

// Case-insensitive, digits by value ("Pixel 2" before "Pixel 10"); equal names keep their order.
void orderByName(QList<TailnetDevice>& devices)
{
    // In the C locale Qt compares plain code points and ignores numeric mode;
    // a host started without a locale still orders names like a file manager.
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(devices.begin(), devices.end(), [&collator](const TailnetDevice& a, const TailnetDevice& b) {
        return collator.compare(a.name, b.name) < 0;
    });
}

} // namespace

Result<TailnetDevice> makeDevice(const QString& key, const TailscaleStatus::Node& node)
{
    TailnetDevice device;
    device.id = node.ID.value_or(key);
    device.name = node.HostName.value_or(QString());
    if (device.name.isEmpty())
        device.name = kUnnamedDevice;
    device.dnsName = node.DNSName.value_or(QString());
    device.platform = node.OS.value_or(kUnknownPlatform);
    device.online = node.Online.value_or(false);
    // Loopback and any other address are left out as the tool printed them;
    // the ones kept are not rewritten.
    for (const QString& address : node.TailscaleIPs.value_or(QStringList())) {
        if (isTailscaleAddress(address))
            device.addresses.append(address);
    }
    if (auto valid = device.validate(); !valid)
        return valid.error();
    return device;
}

Result<Snapshot> makeSnapshot(QByteArrayView output, const QString& sourceFingerprint, PointInTime now)
{
    if (output.size() > kMaximumStatusBytes)
        return TessalError{kStatusSizeLimitMessage};
    auto decoded = TailscaleStatus::decode(output);
    if (!decoded)
        return decoded.error();
    const TailscaleStatus& status = decoded.value();

    const QString backend = status.BackendState.value_or(kUnknownBackend);
    if (backend != kRunning)
        return Snapshot{backend, std::nullopt};
    if (!status.selfNode)
        return TessalError{PlatformTexts::tailnetMissingThisComputer()};

    auto local = makeDevice(kSelfKey, *status.selfNode);
    if (!local)
        return local.error();

    QSet<QString> usedIds{local.value().id};
    QList<TailnetDevice> peers;
    for (const TailscaleStatus::PeerEntry* entry : inKeyOrder(status.Peer)) {
        auto peer = makeDevice(entry->key, entry->node);
        if (!peer || usedIds.contains(peer.value().id))
            continue;
        usedIds.insert(peer.value().id);
        peers.append(std::move(peer).value());
    }
    if (peers.size() > DeviceDirectory::kMaximumPeers)
        peers.resize(DeviceDirectory::kMaximumPeers);
    orderByName(peers);

    DeviceDirectory directory;
    directory.sourceFingerprint = sourceFingerprint;
    directory.updatedAt = now;
    directory.tailnetName = status.currentTailnetName.value_or(QString());
    directory.local = std::move(local).value();
    directory.peers = std::move(peers);
    if (auto valid = directory.validate(sourceFingerprint, now); !valid)
        return valid.error();
    return Snapshot{backend, std::move(directory)};
}
