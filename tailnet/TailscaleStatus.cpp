/*
 * Decodes the Tailscale tool's JSON output into a status record. decode reads the top-level
 * members, then passes "Self" and each entry of "Peer" to decodeNode; the first error ends the
 * work and no partial status is returned. Missing members are no error here, since makeSnapshot
 * and makeDevice choose what stands in for them.
 */
#include "tailnet/TailscaleStatus.h"

#include "common/JsonObjectReader.h"

namespace {

const QString kContext = QStringLiteral("Tailscale status");

// An object with none of these members gives an empty node. One member of the wrong type fails the
// node and with it the whole status, even for a peer, whereas makeSnapshot merely drops a peer
// that breaks a device rule.
Result<TailscaleStatus::Node> decodeNode(const QJsonObject& object)
{
    JsonObjectReader reader(object, kContext);
    TailscaleStatus::Node node;
    node.ID = reader.optionalString(QLatin1StringView("ID"));
    node.HostName = reader.optionalString(QLatin1StringView("HostName"));
    node.DNSName = reader.optionalString(QLatin1StringView("DNSName"));
    node.OS = reader.optionalString(QLatin1StringView("OS"));
    node.Online = reader.optionalBoolean(QLatin1StringView("Online"));
    node.TailscaleIPs = reader.optionalStringArray(QLatin1StringView("TailscaleIPs"));
    if (reader.failed())
        return reader.error();
    return node;
}

} // namespace

Result<TailscaleStatus> TailscaleStatus::decode(QByteArrayView output)
{
    const auto root = parseJsonObject(output);
    if (!root)
        return root.error();

    JsonObjectReader reader(root.value(), kContext);
    TailscaleStatus status;
    status.BackendState = reader.optionalString(QLatin1StringView("BackendState"));
    const auto selfObject = reader.optionalObject(QLatin1StringView("Self"));
    const auto peerObject = reader.optionalObject(QLatin1StringView("Peer"));
    const auto tailnetObject = reader.optionalObject(QLatin1StringView("CurrentTailnet"));
    // Once this has passed, an empty optional below means that the member was not given, not that
    // it had the wrong type.
    if (reader.failed())
        return reader.error();

    if (selfObject) {
        auto node = decodeNode(*selfObject);
        if (!node)
            return node.error();
        status.selfNode = std::move(node).value();
    }

    if (peerObject) {
        status.Peer.reserve(peerObject->size());
        for (auto entry = peerObject->constBegin(); entry != peerObject->constEnd(); ++entry) {
            // Without this test, toObject() would turn a number or a string into an empty object,
            // and it would pass as a node without members.
            if (!entry.value().isObject()) {
                reader.fail(QLatin1StringView("Peer"), QLatin1StringView("an object of objects"));
                return reader.error();
            }
            auto node = decodeNode(entry.value().toObject());
            if (!node)
                return node.error();
            // The key stays with its node because makeDevice uses it as the id when "ID" is
            // missing, and makeSnapshot sorts by it.
            status.Peer.append(PeerEntry{entry.key(), std::move(node).value()});
        }
    }

    if (tailnetObject) {
        // The nested object has its own reader, so its failure must be asked for separately.
        JsonObjectReader tailnet(*tailnetObject, kContext);
        status.currentTailnetName = tailnet.optionalString(QLatin1StringView("Name"));
        if (tailnet.failed())
            return tailnet.error();
    }
    return status;
}
