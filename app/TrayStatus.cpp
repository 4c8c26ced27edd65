/*
 * Turns the state of the host and its secure session into a tray icon, a tooltip and a menu, and a
 * chosen menu entry back into an operation. Every connected signal leads to update(), which
 * gathers the facts afresh, has lookFor() decide the look from them alone and hands the result to
 * the indicator. The indicator reports a choice only as a position, so the order from actions()
 * both builds the menu and tells choose() what the position means.
 */
#include "app/TrayStatus.h"

#include "common/PlatformTexts.h"
#include "host/ApprovedDeviceRow.h"
#include "host/HostSession.h"
#include "session/SecureSession.h"
#include "session/SessionAdmission.h"

#include <QImageReader>

namespace {

using Status = StatusIndicatorLook::Status;

// The sizes trays draw an icon at, from a panel's smallest to a high-density one.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};

QString label(TrayStatus::Action action)
{
    switch (action) {
    case TrayStatus::Action::openWindow:
        return QStringLiteral("Open Tessal Host");
    case TrayStatus::Action::stopControl:
        return QStringLiteral("Stop control");
    case TrayStatus::Action::endSession:
        return QStringLiteral("End session");
    case TrayStatus::Action::stopSharing:
        return QStringLiteral("Stop sharing");
    }
    return {};
}

} // namespace

QList<TrayStatus::Action> TrayStatus::actions(bool window)
{
    // The position is the entry's identity: stopSharing is entry 2 here, and entry 3 once
    // openWindow is put in front.
    QList<Action> list{Action::stopControl, Action::endSession, Action::stopSharing};
    if (window)
        list.prepend(Action::openWindow);
    return list;
}

StatusIndicatorLook TrayStatus::lookFor(const TrayFacts& facts)
{
    // Starting counts as sharing, so the icon is active and "Stop sharing" is enabled before the
    // host listens.
    const bool sharing = facts.listening || facts.isStarting;
    StatusIndicatorLook look;
    look.toolTipTitle = kTitle;
    // A connected device outranks the sharing state: its title is shown even when neither
    // listening nor isStarting is set.
    if (facts.device) {
        const QString device = ApprovedDeviceRow::titleFor(*facts.device);
        // Control counts only together with watching; a device with hasControl but not watching
        // reads as "is connected".
        if (facts.watching && facts.hasControl) {
            look.status = Status::needsAttention;
            look.iconName = kControlIcon;
            look.toolTipText = QStringLiteral("%1 has control").arg(device);
        } else if (facts.watching) {
            look.status = Status::active;
            look.iconName = kWatchingIcon;
            look.toolTipText = QStringLiteral("%1 is watching").arg(device);
        } else {
            look.status = Status::active;
            look.iconName = kSharingIcon;
            look.toolTipText = QStringLiteral("%1 is connected").arg(device);
        }
    } else if (!sharing) {
        look.status = Status::passive;
        look.iconName = kIdleIcon;
        look.toolTipText = QStringLiteral("Sharing is off");
    } else {
        look.status = Status::active;
        look.iconName = kSharingIcon;
        look.toolTipText = facts.listenerReady ? QStringLiteral("Ready to connect") : QStringLiteral("Starting sharing…");
    }
    // Entries that cannot act are disabled, not left out, so the positions stay equal to those in
    // m_actions.
    for (const Action action : actions(facts.window)) {
        bool enabled = true;
        if (action == Action::stopControl)
            enabled = facts.device && facts.controlStoppable;
        else if (action == Action::endSession)
            enabled = facts.device.has_value();
        else if (action == Action::stopSharing)
            enabled = sharing;
        look.menu.append({label(action), enabled});
    }
    return look;
}

QList<QImage> TrayStatus::iconImages(const QString& iconName)
{
    QList<QImage> images;
    for (const int size : kIconSizes) {
        // Each size gets its own reader, and the size is set before reading, so the SVG is
        // rendered at that size.
        QImageReader reader(QStringLiteral(":/icons/%1.svg").arg(iconName));
        reader.setScaledSize(QSize(size, size));
        // A failed read gives a null image and is skipped, which is why an unknown name ends in an
        // empty list.
        if (const QImage image = reader.read(); !image.isNull())
            images.append(image);
    }
    return images;
}

// m_actions is computed from m_operations, which the class declares first; the parameter itself is
// already moved from by then. Swapping the two members would read an unset function.
TrayStatus::TrayStatus(HostSession* host, StatusIndicator* indicator, Operations operations, QObject* parent)
    : QObject(parent)
    , m_host(host)
    , m_indicator(indicator)
    , m_operations(std::move(operations))
    , m_actions(actions(bool(m_operations.openWindow)))
{
    const SecureSession* secure = host->secure();
    // The list deduces one type for all its elements, so a signal with a different signature needs
    // a connect of its own.
    for (auto changed : {&SecureSession::listeningChanged, &SecureSession::listenerReadyChanged,
                         &SecureSession::connectedChanged, &SecureSession::peerFingerprintChanged,
                         &SecureSession::peerPurposeChanged, &SecureSession::deviceAccessChanged})
        connect(secure, changed, this, &TrayStatus::update);
    for (auto changed : {&HostSession::isStartingChanged, &HostSession::controlStatusChanged,
                         &HostSession::controlPausedChanged})
        connect(host, changed, this, &TrayStatus::update);
    // The indicator tells later, from the event loop, and never once this is gone.
    m_indicator->setEntryHandler([self = QPointer(this)](int entry) {
        if (self)
            self->choose(entry);
    });
    if (m_operations.openWindow)
        m_indicator->setActivateHandler(m_operations.openWindow);
    update();
}

void TrayStatus::update()
{
    const SecureSession* secure = m_host->secure();
    TrayFacts facts;
    facts.listening = secure->listening();
    facts.listenerReady = secure->listenerReady();
    facts.isStarting = m_host->isStarting();
    // The facts about the device below keep their false defaults while none is connected.
    if (secure->connected())
        facts.device = secure->peerFingerprint();
    if (facts.device) {
        // Decided by exclusion: a purpose other than the directory's counts as watching.
        facts.watching = secure->peerPurpose() != kDirectoryPurpose;
        facts.hasControl = m_host->controlStatus() == RemoteControlStatus::allowed;
        facts.controlStoppable
            = secure->accessForDevice(*facts.device) == DeviceAccess::viewAndControl && !m_host->controlPaused();
    }
    facts.window = bool(m_operations.openWindow);
    // Kept because choose() checks a click against the menu shown last.
    m_look = lookFor(facts);
    m_indicator->show(m_look);
}

void TrayStatus::choose(int entry)
{
    // The choice arrives later than the click, so the state may have moved on: if the device
    // disconnected meanwhile, "End session" is now disabled and the click does nothing. The bounds
    // checks also drop a negative or too large position.
    if (entry < 0 || entry >= m_actions.size() || entry >= m_look.menu.size() || !m_look.menu.at(entry).enabled)
        return;
    switch (m_actions.at(entry)) {
    case Action::openWindow:
        m_operations.openWindow();
        return;
    case Action::stopControl:
        m_host->pauseControl();
        return;
    case Action::endSession:
        m_host->secure()->endSession(PlatformTexts::sessionEndedHere(), true);
        return;
    case Action::stopSharing:
        if (m_operations.stopSharing)
            m_operations.stopSharing();
        else
            m_host->stopSharing();
        return;
    }
}
