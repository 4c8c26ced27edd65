/*
 * Converts one tailnet device to and from JSON, checks it against size and address limits, and
 * derives a preferred address and an icon name from it. fromJson accepts any value of the right
 * type, even an empty id; validate is the step that refuses it. preferredAddress and symbolName do
 * not depend on validate and give a defined answer for an unchecked device too.
 */
#include "tailnet/TailnetDevice.h"

#include "common/JsonObjectReader.h"
#include "common/TailnetAddress.h"

#include <QJsonArray>

namespace {

// The limits count bytes, while QString::size() counts UTF-16 units: a name of 100 "€" signs has
// size 100 but takes 300 bytes, over the 256 allowed.
qsizetype utf8Length(const QString& text)
{
    return text.toUtf8().size();
}

bool isValidAddress(const QString& address)
{
    return utf8Length(address) <= TailnetDevice::kMaximumAddressBytes && isTailscaleAddress(address);
}

} // namespace

QJsonObject TailnetDevice::toJson() const
{
    return QJsonObject{
        {QLatin1StringView("id"), id},
        {QLatin1StringView("name"), name},
        {QLatin1StringView("dnsName"), dnsName},
        {QLatin1StringView("platform"), platform},
        {QLatin1StringView("online"), online},
        {QLatin1StringView("addresses"), QJsonArray::fromStringList(addresses)},
    };
}

Result<TailnetDevice> TailnetDevice::fromJson(const QJsonObject& object)
{
    JsonObjectReader reader(object, QStringLiteral("device directory entry"));
    TailnetDevice device;
    device.id = reader.string(QLatin1StringView("id"));
    device.name = reader.string(QLatin1StringView("name"));
    device.dnsName = reader.string(QLatin1StringView("dnsName"));
    device.platform = reader.string(QLatin1StringView("platform"));
    device.online = reader.boolean(QLatin1StringView("online"));
    device.addresses = reader.stringArray(QLatin1StringView("addresses"));
    if (reader.failed())
        return reader.error();
    return device;
}

Result<void> TailnetDevice::validate() const
{
    // dnsName and platform may be empty; id, name and the address list may not. One bad address
    // refuses the whole device. makeDevice filters addresses first, so a node left with none fails
    // here.
    const bool valid = !id.isEmpty() && utf8Length(id) <= kMaximumIdBytes
        && !name.isEmpty() && utf8Length(name) <= kMaximumNameBytes
        && utf8Length(dnsName) <= kMaximumDnsNameBytes
        && utf8Length(platform) <= kMaximumPlatformBytes
        && !addresses.isEmpty() && addresses.size() <= kMaximumAddresses
        && std::all_of(addresses.cbegin(), addresses.cend(), isValidAddress);
    if (!valid)
        return TessalError{kInvalidDirectoryEntryMessage};
    return {};
}

std::optional<QString> TailnetDevice::preferredAddress() const
{
    // List order decides between several IPv4 addresses. A list with only IPv6 addresses, or an
    // empty one, gets past this loop.
    for (const QString& address : addresses) {
        if (!address.contains(u':'))
            return address;
    }
    if (addresses.isEmpty())
        return std::nullopt;
    return addresses.first();
}

QString TailnetDevice::symbolName() const
{
    // Case is ignored, so "macOS" and "macos" match alike. Any platform not named below, an empty
    // one included, gets the desktop icon.
    const QString lowered = platform.toLower();
    if (lowered == u"ios")
        return QStringLiteral("iphone");
    if (lowered == u"macos")
        return QStringLiteral("laptopcomputer");
    if (lowered == u"android")
        return QStringLiteral("smartphone");
    return QStringLiteral("desktopcomputer");
}
