// Feeds arbitrary bytes, as read back from the keyring, to the reader of the
// approved-devices record (the current object form and the older array).
//
// Checks, beyond the sanitizers: a record that is read is written in the
// current form and reads back to the same devices and access, and every
// fingerprint in it is in canonical form.
#include "fuzz/FuzzCheck.h"
#include "identity/DeviceTrustRecord.h"
#include "identity/Fingerprint.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto devices = DeviceTrustRecord::decode(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!devices) {
        fuzzCheck(!devices.error().message.isEmpty(), "a refusal has a message");
        return 0;
    }
    const auto again = DeviceTrustRecord::decode(DeviceTrustRecord::encode(devices.value()));
    fuzzCheck(again.ok() && again.value() == devices.value(), "the record reads back unchanged");
    for (auto it = devices.value().cbegin(); it != devices.value().cend(); ++it)
        fuzzCheck(normalizeFingerprint(it.key()) == std::optional(it.key()), "fingerprints are canonical");
    return 0;
}
