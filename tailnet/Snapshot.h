#pragma once

#include "common/PointInTime.h"
#include "common/Result.h"
#include "tailnet/DeviceDirectory.h"
#include "tailnet/TailscaleStatus.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

// One reading of the Tailscale tool: the backend state it reported and, only
// when that state is "Running", the directory built from its output.
// A plain value.
struct Snapshot {
    QString backend;
    std::optional<DeviceDirectory> directory;
};

// The most output the tool may produce; more is refused, not truncated.
inline constexpr qint64 kMaximumStatusBytes = 2'097'152;
inline const QString kStatusSizeLimitMessage = QStringLiteral("Tailscale status exceeded the size limit.");

// Builds the snapshot from the tool's output. The directory's local device is
// made from "Self"; peers are deduplicated by id in key order, capped at
// DeviceDirectory::kMaximumPeers, ordered by name as a file manager orders
// names, and the directory is validated against sourceFingerprint and now.
// Peers that break a device rule are dropped without a message.
Result<Snapshot> makeSnapshot(QByteArrayView output, const QString& sourceFingerprint, PointInTime now);

// One device from one node of the output; key stands in for a missing "ID"
// ("self" for this computer). Keeps only Tailscale addresses. Fails with
// "Invalid device directory entry." when the device breaks a device rule.
Result<TailnetDevice> makeDevice(const QString& key, const TailscaleStatus::Node& node);
