#pragma once

#include "common/Result.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The part of the Tailscale tool's `status --json` output that the host reads.
// Every member is optional: a missing key and a null are both absent. A listed
// key holding another JSON type fails the whole decoding; other keys are
// ignored. Member names follow the tool's keys.
struct TailscaleStatus {
    struct Node {
        std::optional<QString> ID;
        std::optional<QString> HostName;
        std::optional<QString> DNSName;
        std::optional<QString> OS;
        std::optional<bool> Online;
        std::optional<QStringList> TailscaleIPs;
    };

    struct PeerEntry {
        QString key;
        Node node;
    };

    std::optional<QString> BackendState;
    std::optional<Node> selfNode;
    // In the order of the output; nothing when "Peer" is absent.
    QList<PeerEntry> Peer;
    // The "Name" of "CurrentTailnet", when both are present.
    std::optional<QString> currentTailnetName;

    static Result<TailscaleStatus> decode(QByteArrayView output);
};
