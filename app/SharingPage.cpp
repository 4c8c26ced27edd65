/*
 * Keeps the properties that the window reads in step with the host session, its secure session,
 * discovery and preview, and the permissions. The constructor connects their change signals to
 * update, which reads all the inputs again, passes them to the SharingDecision functions and
 * stores each outcome through assignObservable with that property's own signal. The one path back
 * is chooseDisplay, which writes to the preview and leaves the shown index to update.
 */
#include "app/SharingPage.h"

#include "common/ObservableProperty.h"
#include "host/ApprovedDeviceRow.h"
#include "host/HostPermissions.h"
#include "host/HostSession.h"
#include "media/ScreenPreview.h"
#include "session/SecureSession.h"
#include "tailnet/TailnetDiscovery.h"

// Neither pointer is owned. The secure session, discovery and preview are fetched from remote at
// once, so they must exist before this object is made.
SharingPage::SharingPage(HostSession* remote, HostPermissions* permissions, QObject* parent)
    : QObject(parent)
    , m_remote(remote)
    , m_permissions(permissions)
{
    const SecureSession* secure = remote->secure();
    // The braced list needs one common pointer type, so the signals are grouped by class, and one
    // with different parameters could not join its list.
    for (auto changed : {&SecureSession::listeningChanged, &SecureSession::listenerReadyChanged,
                         &SecureSession::connectedChanged, &SecureSession::peerFingerprintChanged,
                         &SecureSession::deviceAccessChanged})
        connect(secure, changed, this, &SharingPage::update);
    for (auto changed : {&HostSession::isStartingChanged, &HostSession::automaticAddressChanged,
                         &HostSession::controlStatusChanged, &HostSession::controlPausedChanged})
        connect(remote, changed, this, &SharingPage::update);
    connect(remote->discovery(), &TailnetDiscovery::currentChanged, this, &SharingPage::update);
    const ScreenPreview* preview = remote->preview();
    for (auto changed : {&ScreenPreview::phaseChanged, &ScreenPreview::displaysChanged,
                         &ScreenPreview::selectedDisplayIDChanged, &ScreenPreview::canStartChanged,
                         &ScreenPreview::imageChanged})
        connect(preview, changed, this, &SharingPage::update);
    connect(permissions, &HostPermissions::screenRecordingAllowedChanged, this, &SharingPage::update);
    connect(permissions, &HostPermissions::accessibilityAllowedChanged, this, &SharingPage::update);
    // State that already holds sends no signal, so this call gives the properties their first
    // values.
    update();
}

void SharingPage::chooseDisplay(int index)
{
    // Titles are built from this same list in the same order, so a title's position is also the
    // display's. An index outside it, such as -1 or 2 with two displays, is ignored.
    const QList<DisplayChoice> displays = m_remote->preview()->displays();
    if (index >= 0 && index < displays.size())
        m_remote->preview()->setSelectedDisplayID(displays.at(index).id);
}

void SharingPage::update()
{
    const SecureSession* secure = m_remote->secure();
    const ScreenPreview* preview = m_remote->preview();
    // The values are matched to the fields of SharingFacts by position. All six are bool, so a
    // swapped pair would still compile; keep the order of the struct.
    const SharingFacts facts{secure->listening(),          secure->listenerReady(),
                             secure->connected(),          m_remote->isStarting(),
                             m_remote->automaticAddress(), m_remote->discovery()->current()};
    assignObservable(this, m_button, SharingDecision::sharingButton(facts), &SharingPage::buttonChanged);
    assignObservable(this, m_status, SharingDecision::statusLabel(facts), &SharingPage::statusChanged);
    assignObservable(this, m_headline, SharingDecision::headline(facts.connected), &SharingPage::headlineChanged);
    assignObservable(this, m_connectionStatus, SharingDecision::connectionStatus(facts),
                     &SharingPage::connectionStatusChanged);

    const bool screen = m_permissions->screenRecordingAllowed();
    assignObservable(this, m_setup, SharingDecision::setupCard(m_permissions->desktop(), screen,
                                                                   m_permissions->accessibilityAllowed()),
                     &SharingPage::setupChanged);

    assignObservable(this, m_displayLabel,
                     facts.connected ? QStringLiteral("Shared display") : QStringLiteral("Display"),
                     &SharingPage::displayLabelChanged);
    QStringList titles;
    // The size before the append is the index this title is about to get: when the second of three
    // displays is selected, size is 1 and selected becomes 1. Without a match it stays -1.
    int selected = -1;
    for (const DisplayChoice& display : preview->displays()) {
        if (display.id == preview->selectedDisplayID())
            selected = int(titles.size());
        titles.append(display.title);
    }
    assignObservable(this, m_displayTitles, titles, &SharingPage::displayTitlesChanged);
    assignObservable(this, m_selectedDisplayIndex, selected, &SharingPage::selectedDisplayIndexChanged);

    const ScreenPreview::Phase phase = preview->phase();
    const bool capturing = phase == ScreenPreview::Phase::starting || phase == ScreenPreview::Phase::running;
    // Filled by position as well, in the field order of PreviewFacts.
    assignObservable(this, m_preview,
                     SharingDecision::previewBlock({m_permissions->desktop(), screen, facts.connected, capturing, !preview->image().isNull(),
                                                    preview->canStart()}),
                     &SharingPage::previewChanged);

    // The fingerprint counts only while connected; otherwise peer is empty, which clears the
    // device title and leaves control.access empty.
    const std::optional<QString> peer = facts.connected ? secure->peerFingerprint() : std::nullopt;
    assignObservable(this, m_connectedDevice, peer ? ApprovedDeviceRow::titleFor(*peer) : QString(),
                     &SharingPage::connectedDeviceChanged);
    ControlFactsForWindow control;
    if (peer) {
        const auto found = secure->deviceAccess().constFind(*peer);
        // A fingerprint without an entry leaves access empty, so controlLine offers to allow
        // control.
        if (found != secure->deviceAccess().constEnd())
            control.access = *found;
    }
    // These facts are filled with or without a device, because the control line's text and its
    // permission button do not depend on one.
    control.desktop = m_permissions->desktop();
    control.paused = m_remote->controlPaused();
    control.accessibilityAllowed = m_permissions->accessibilityAllowed();
    control.status = m_remote->controlStatus();
    assignObservable(this, m_control, SharingDecision::controlLine(control), &SharingPage::controlChanged);
}
