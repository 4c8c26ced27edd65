/*
 * Turns the host's secure session and tailnet directory into ready-made rows and texts for the
 * page. Session signals lead to updateApproved and discovery signals to updateTailnet; both
 * rebuild their whole section from the current state, so no row is patched in place. The
 * constructor runs both once, since the signals report only later changes.
 */
#include "app/DeviceList.h"

#include "common/ObservableProperty.h"
#include "common/PlatformTexts.h"
#include "host/ApprovedDeviceRow.h"
#include "host/HostSession.h"
#include "session/SecureSession.h"
#include "tailnet/TailnetDiscovery.h"

#include <QLocale>

namespace {

// A device of the tailnet as a freedesktop icon of its kind. Tailscale
// names one OS for phones and tablets alike, so a tablet is told by its name.
QString iconFor(const TailnetDevice& device)
{
    const QString symbol = device.symbolName();
    // The name is consulted only for these two symbols: a laptop called "tablet-dock" keeps the
    // computer icon, while an "iphone" device called "Work-iPad" matches "ipad" regardless of case
    // and becomes a tablet.
    if (symbol != u"iphone" && symbol != u"smartphone")
        return QStringLiteral("computer-symbolic");
    for (const QLatin1StringView word : {QLatin1StringView("ipad"), QLatin1StringView("tablet")}) {
        if (device.name.contains(word, Qt::CaseInsensitive))
            return QStringLiteral("tablet-symbolic");
    }
    return QStringLiteral("phone-symbolic");
}

// What reaches this computer is a phone or a tablet; an approved device is
// known by its certificate alone, so it has the phone's icon.
const QString kApprovedDeviceIcon = QStringLiteral("phone-symbolic");

} // namespace

DeviceList::DeviceList(HostSession* remote, TimeFormatter formatTime, QObject* parent)
    : QObject(parent)
    , m_remote(remote)
    , m_formatTime(formatTime)
{
    const SecureSession* secure = remote->secure();
    // The braced list compiles only while these signals share one pointer type; a signal with
    // other parameters needs a connect of its own.
    for (auto changed : {&SecureSession::deviceAccessChanged, &SecureSession::connectedChanged,
                         &SecureSession::peerFingerprintChanged})
        connect(secure, changed, this, &DeviceList::updateApproved);
    connect(remote->discovery(), &TailnetDiscovery::directoryChanged, this, &DeviceList::updateTailnet);
    connect(remote->discovery(), &TailnetDiscovery::currentChanged, this, &DeviceList::updateTailnet);
    updateApproved();
    updateTailnet();
}

QString DeviceList::shortLocalTime(const QDateTime& time)
{
    // Converted before the date is dropped: 23:30 UTC shows as 01:30 in a zone two hours ahead,
    // with no hint of the new day.
    return QLocale().toString(time.toLocalTime().time(), QLocale::ShortFormat);
}

void DeviceList::updateApproved()
{
    QVariantList rows;
    for (const ApprovedDeviceRow& row : ApprovedDeviceRow::list(*m_remote->secure())) {
        // The icon and the control flag are derived from the row's display texts, so rewording
        // "Connected" or "View and control" in ApprovedDeviceRow must be matched here.
        const bool connected = row.state == u"Connected";
        rows.append(QVariantMap{{QStringLiteral("fingerprint"), row.fingerprint},
                                {QStringLiteral("title"), row.title},
                                {QStringLiteral("icon"), kApprovedDeviceIcon},
                                {QStringLiteral("state"), row.state},
                                {QStringLiteral("stateIcon"), connected ? QStringLiteral("media-record-symbolic")
                                                                        : QStringLiteral("security-high-symbolic")},
                                {QStringLiteral("access"), row.access},
                                {QStringLiteral("control"), row.access == u"View and control"}});
    }
    assignObservable(this, m_approved, rows, &DeviceList::approvedChanged);
}

void DeviceList::updateTailnet()
{
    const TailnetDiscovery* discovery = m_remote->discovery();
    const std::optional<DeviceDirectory> directory = discovery->directory();
    const bool current = discovery->current();

    QVariantList peers;
    QString caption;
    QString empty;
    // Without a directory the rows and texts all stay empty; a directory with no peers differs by
    // setting the empty-list text.
    if (directory) {
        for (const TailnetDevice& peer : directory->peers) {
            // A peer last seen online in a directory that is no longer current gets this text and
            // online false, so the flag agrees with the text.
            QString state = QStringLiteral("Status unavailable");
            if (current)
                state = peer.online ? QStringLiteral("Online in Tailscale") : QStringLiteral("Offline in Tailscale");
            peers.append(QVariantMap{{QStringLiteral("name"), peer.name},
                                     {QStringLiteral("icon"), iconFor(peer)},
                                     {QStringLiteral("state"), state},
                                     {QStringLiteral("online"), current && peer.online}});
        }
        if (!current)
            caption = QStringLiteral("Last known devices · updated ") + m_formatTime(directory->updatedAt.toDateTime());
        if (directory->peers.isEmpty())
            empty = PlatformTexts::noOtherDevices();
    }
    const QString localName = directory ? directory->local.name : QString();
    // One signal for the section: its parts always change together.
    if (peers == m_peers && caption == m_caption && empty == m_emptyTailnetText && localName == m_localName)
        return;
    // All four are stored before the one signal, so a slot that reads any of them sees a single
    // state.
    m_peers = peers;
    m_caption = caption;
    m_emptyTailnetText = empty;
    m_localName = localName;
    Q_EMIT tailnetChanged();
}
