#include "platform/linux/SysfsPowerSources.h"

#include <QDir>
#include <QFile>
#include <QVariantMap>

#include <algorithm>
#include <optional>

namespace {

// sysfs attributes are a few bytes; anything longer is not one of them.
constexpr qint64 kMaximumAttributeBytes = 256;

std::optional<QString> readAttribute(const QDir& supply, const QString& name)
{
    QFile file(supply.filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray content = file.read(kMaximumAttributeBytes);
    return QString::fromUtf8(content).trimmed();
}

std::optional<qint64> readInteger(const QDir& supply, const QString& name)
{
    const auto text = readAttribute(supply, name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Energy in µWh where the driver reports it, else charge in µAh, else the
// kernel's own percentage. Many drivers report a full battery's "now" a little
// above its "full"; it is clamped so a full battery reads as full, not as none.
void addCapacity(const QDir& supply, QVariantMap& description)
{
    const std::pair<const char*, const char*> pairs[] = {
        {"energy_now", "energy_full"},
        {"charge_now", "charge_full"},
    };
    for (const auto& [nowName, fullName] : pairs) {
        const auto current = readInteger(supply, QString::fromLatin1(nowName));
        const auto maximum = readInteger(supply, QString::fromLatin1(fullName));
        if (current && maximum) {
            description.insert(QStringLiteral("Current Capacity"), std::min(*current, *maximum));
            description.insert(QStringLiteral("Max Capacity"), *maximum);
            return;
        }
    }
    if (const auto percent = readInteger(supply, QStringLiteral("capacity"))) {
        description.insert(QStringLiteral("Current Capacity"), *percent);
        description.insert(QStringLiteral("Max Capacity"), qint64(100));
    }
}

QVariantMap describeSupply(const QDir& supply)
{
    QVariantMap description;
    const auto type = readAttribute(supply, QStringLiteral("type"));
    if (!type)
        return description;
    const auto scope = readAttribute(supply, QStringLiteral("scope"));
    const bool internalBattery = *type == u"Battery" && scope.value_or(QString()) != u"Device";
    description.insert(QStringLiteral("Type"), internalBattery ? QStringLiteral("InternalBattery") : *type);

    // The kernel documents a supply without a "present" attribute as present.
    const auto present = readAttribute(supply, QStringLiteral("present"));
    if (!present)
        description.insert(QStringLiteral("Is Present"), true);
    else if (*present == u"1" || *present == u"0")
        description.insert(QStringLiteral("Is Present"), *present == u"1");

    addCapacity(supply, description);

    if (const auto status = readAttribute(supply, QStringLiteral("status")))
        description.insert(QStringLiteral("Is Charging"), *status == u"Charging");
    return description;
}

} // namespace

SysfsPowerSources::SysfsPowerSources(QString root) : m_root(std::move(root)) {}

std::optional<QVariantList> SysfsPowerSources::sources() const
{
    const QDir root(m_root);
    if (!root.exists())
        return std::nullopt;
    QVariantList list;
    const QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QVariantMap description = describeSupply(QDir(root.filePath(name)));
        // A supply whose type cannot be read has no usable description.
        list.append(description.isEmpty() ? QVariant() : QVariant(description));
    }
    return list;
}
