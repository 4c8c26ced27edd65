// Feeds arbitrary bytes, as read back from the keyring, to the reader of the
// saved device identity and its JSON reader.
//
// Checks, beyond the sanitizers:
//   - a record that is read is written and reads back to the same key and
//     certificate;
//   - JSON the reader takes, written again (when its values need no
//     escaping), reads back to the same members.
#include "fuzz/FuzzCheck.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretJson.h"

#include <cstdint>

namespace {

bool needsNoEscaping(const QByteArray& text)
{
    return std::none_of(text.cbegin(), text.cend(), [](char c) { return c == '"' || c == '\\' || quint8(c) < 0x20; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView json(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto saved = DeviceIdentity::Saved::fromJson(json)) {
        const auto again = DeviceIdentity::Saved::fromJson(saved.value().toJson().bytes());
        fuzzCheck(again.ok() && again.value().privateKey == saved.value().privateKey
                      && again.value().certificate == saved.value().certificate,
                  "the identity reads back unchanged");
    }

    const auto members = secretJson::read(json);
    if (!members)
        return 0;
    std::vector<std::pair<QLatin1StringView, QByteArrayView>> written;
    for (const secretJson::Member& member : members.value()) {
        if (!needsNoEscaping(member.name) || !needsNoEscaping(member.value.bytes()))
            return 0;
        written.push_back({QLatin1StringView(member.name), member.value.bytes()});
    }
    const auto again = secretJson::read(secretJson::write(written).bytes());
    fuzzCheck(again.ok() && again.value().size() == members.value().size(), "the members read back");
    for (std::size_t i = 0; i < members.value().size(); ++i) {
        fuzzCheck(again.value()[i].name == members.value()[i].name
                      && again.value()[i].value.bytes() == members.value()[i].value.bytes(),
                  "each member reads back unchanged");
    }
    return 0;
}
