// Feeds arbitrary output of the Tailscale tool's `status --json` to the
// reader that turns it into a snapshot and a device directory.
//
// Checks, beyond the sanitizers:
//   - a directory the snapshot holds passes the directory rules for the
//     same fingerprint and time, and keeps to the peer limit;
//   - it is written as JSON and read back unchanged, as a directory session
//     sends it to a client.
#include "fuzz/FuzzCheck.h"
#include "tailnet/Snapshot.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const QString fingerprint(64, QLatin1Char('A'));
    // A fixed time, so that a finding replays alike.
    static const PointInTime now = PointInTime::fromSecondsSinceReferenceDate(800'000'000.0);
    const auto snapshot
        = makeSnapshot(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)), fingerprint, now);
    if (!snapshot || !snapshot.value().directory)
        return 0;
    const DeviceDirectory& directory = *snapshot.value().directory;
    fuzzCheck(directory.validate(fingerprint, now).ok(), "the directory keeps the directory rules");
    fuzzCheck(directory.peers.size() <= DeviceDirectory::kMaximumPeers, "the directory keeps to the peer limit");
    const auto again = DeviceDirectory::fromJson(directory.toJson());
    fuzzCheck(again.ok() && again.value() == directory, "the directory reads back unchanged");
    return 0;
}
