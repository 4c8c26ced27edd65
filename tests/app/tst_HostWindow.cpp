// The real window (its QML pages over HostView) on fakes: a fake listener and
// connection under the real secure session, a fake keychain that can fail, a
// fake capture service and input services, a fake Tailscale tool. The test
// presses the window's buttons with the mouse and checks what the host did,
// and writes a screenshot of each page and prompt into the build folder.
#include "app/HostView.h"
#include "app/HostWindow.h"

#include "../support/FakeCaptureService.h"
#include "../support/FakeInputPlatform.h"
#include "../support/FakePowerSources.h"
#include "../support/FakeSecretBackend.h"
#include "../support/FakeSessionConnection.h"
#include "../support/FakeSessionListener.h"
#include "../support/FakeTailscaleTool.h"
#include "../support/RecordingEventPoster.h"
#include "../support/TailscaleStatusJson.h"
#include "common/QrCode.h"
#include "host/PairingDisplay.h"
#include "identity/DeviceIdentity.h"
#include "identity/DeviceTrust.h"
#include "identity/Fingerprint.h"
#include "session/PairingInvitation.h"
#include "session/SecureSession.h"
#include "session/SessionFramer.h"
#include "tailnet/TailnetDiscovery.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace std::chrono_literals;
using namespace tailscale_json;

Q_DECLARE_METATYPE(std::optional<DeviceAccess>)

namespace {

constexpr int kWait = 20'000;
const QString kTailscaleAddress = QStringLiteral("100.101.102.103");

QByteArray frameOf(const SessionMessage& message)
{
    return SessionFramer::frame(message.encode().value());
}

// A device as the host sees it over a fake connection.
struct Device {
    QByteArray certificate = DeviceIdentity::generate().value().certificate;
    QString fingerprint = ::fingerprint(certificate);
    std::shared_ptr<FakeSessionConnection> connection;
};

// Every item under `root` with the object name, in tree order.
void collect(QQuickItem* root, const QString& name, QList<QQuickItem*>& found)
{
    if (root->objectName() == name)
        found.append(root);
    for (QQuickItem* child : root->childItems())
        collect(child, name, found);
}

} // namespace

class HostWindowTest : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<FakeSecretBackend> m_backend;
    std::shared_ptr<FakeListenerFactory> m_factory;
    std::unique_ptr<FakeCaptureService> m_capture;
    RecordingEventPoster m_poster;
    FakeDisplayLayout m_displays;
    FakeAccessibilityTrust m_accessibility;
    FakeWorkspaceLauncher m_workspace;
    FakePowerSources m_power;
    std::unique_ptr<FakeTailscaleTool> m_tool;
    std::unique_ptr<HostView> m_view;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;
    SecureSession* m_secure = nullptr;

    void approve(const Device& device, DeviceAccess access)
    {
        DeviceTrust writer(SecureStore(QString(SecureStore::kHostService), m_backend));
        QVERIFY(writer.loadTrust().ok());
        DeviceAccessMap devices = writer.deviceAccess();
        devices.insert(device.fingerprint, access);
        QVERIFY(writer.saveTrust(devices).ok());
    }

    void openWindow()
    {
        SecureSession::Timing timing;
        timing.acceptSpacing = 0ms;
        auto* secure = new SecureSession(SecureStore(QString(SecureStore::kHostService), m_backend), m_factory, timing);
        HostView::Settings settings;
        settings.host.tailscale = m_tool->settings();
        settings.computerName = QStringLiteral("Studio");
        m_view = std::make_unique<HostView>(
            secure, HostServices{*m_capture, m_poster, m_displays, m_accessibility, m_workspace, m_power}, settings);
        m_secure = m_view->remote()->secure();
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_window = HostWindow::load(*m_engine, m_view.get());
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // The first-show task: the approved devices are loaded, the tailnet read.
        QTRY_VERIFY_WITH_TIMEOUT(m_view->remote()->discovery()->status() != u"Checking Tailscale…", kWait);
    }

    // The topmost visible item of that name: popups come after the pages.
    QQuickItem* find(const QString& name) const
    {
        QList<QQuickItem*> found;
        collect(m_window->contentItem(), name, found);
        for (auto item = found.crbegin(); item != found.crend(); ++item) {
            if ((*item)->isVisible())
                return *item;
        }
        return found.isEmpty() ? nullptr : found.first();
    }

    QList<QQuickItem*> findAll(const QString& name) const
    {
        QList<QQuickItem*> found;
        collect(m_window->contentItem(), name, found);
        return found;
    }

    bool shown(const QString& name) const
    {
        QQuickItem* item = find(name);
        return item && item->isVisible();
    }

    void click(QQuickItem* item)
    {
        QVERIFY(item);
        QTRY_VERIFY_WITH_TIMEOUT(item->isVisible() && item->isEnabled(), kWait);
        // Popups animate in: wait until the item stands still.
        QPointF last;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QPointF now = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
                const bool still = now == last;
                last = now;
                return still;
            }(),
            kWait);
        QTest::mouseClick(m_window, Qt::LeftButton, {}, last.toPoint());
    }

    void click(const QString& name)
    {
        QQuickItem* item = find(name);
        QVERIFY2(item, qPrintable(name));
        click(item);
    }

    void screenshot(const QString& name)
    {
        QTest::qWait(300); // let animations settle
        const QDir folder(QStringLiteral(TESSAL_SCREENSHOT_DIR));
        QVERIFY(folder.mkpath(QStringLiteral(".")));
        QVERIFY(m_window->grabWindow().save(folder.filePath(name + QStringLiteral(".png"))));
    }

    void startSharing()
    {
        click(QStringLiteral("sharingButton"));
        QTRY_VERIFY_WITH_TIMEOUT(m_factory->latest(), kWait);
        m_factory->latest()->report(SessionListener::State::ready);
        QVERIFY(m_secure->listenerReady());
    }

    // The device reaches the host, proves the code it scanned, and waits.
    void proveCode(Device& device)
    {
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->pairingInvitation(), kWait);
        const PairingInvitation invitation = *m_secure->pairingInvitation();
        device.connection = std::make_shared<FakeSessionConnection>();
        m_factory->latest()->connectionHandler(device.connection);
        QVERIFY(m_factory->lastParameters.verifyClient(device.connection.get(), {device.certificate}));
        device.connection->report(SessionConnection::State::ready);
        SessionMessage pair = SessionMessage::ofKind(QStringLiteral("pair"));
        pair.proof = pairingProof(invitation.secret, m_secure->identityFingerprint(), device.fingerprint);
        device.connection->deliver(frameOf(pair));
        QCOMPARE(m_secure->pendingFingerprint(), std::optional(device.fingerprint));
    }

    void showPage(const QString& title)
    {
        click(QStringLiteral("page") + title);
    }

private Q_SLOTS:
    void initTestCase() { HostWindow::registerTypes(); }

    void init()
    {
        m_backend = std::make_shared<FakeSecretBackend>();
        m_factory = std::make_shared<FakeListenerFactory>();
        m_capture = std::make_unique<FakeCaptureService>();
        m_displays.active = {{7, QRectF(0, 0, 1280, 800)}};
        m_accessibility.trusted = true;
        m_tool = std::make_unique<FakeTailscaleTool>();
        m_tool->setStatus(bytes(running()));
    }

    void cleanup()
    {
        m_engine.reset();
        m_window = nullptr;
        m_view.reset();
        m_capture.reset();
        m_tool.reset();
    }

    // Automatic addressing needs Tailscale; a typed address does not.
    void sharingButtonFollowsTheAddressMode()
    {
        QJsonObject stopped = running();
        stopped[QLatin1StringView("BackendState")] = QStringLiteral("Stopped");
        m_tool->setStatus(bytes(stopped));
        openWindow();
        QQuickItem* button = find(QStringLiteral("sharingButton"));
        QCOMPARE(button->property("text").toString(), QStringLiteral("Start sharing"));
        QVERIFY(!button->isEnabled());

        showPage(QStringLiteral("Settings"));
        click(QStringLiteral("automaticAddressSwitch"));
        QVERIFY(!m_view->remote()->automaticAddress());
        QTRY_VERIFY(button->isEnabled());
        screenshot(QStringLiteral("settings-page-manual-address"));

        click(button);
        QVERIFY(m_secure->listening());
        QCOMPARE(button->property("text").toString(), QStringLiteral("Stop sharing"));
        // While listening the address mode is locked.
        QVERIFY(!find(QStringLiteral("automaticAddressSwitch"))->isEnabled());
        QVERIFY(!find(QStringLiteral("manualAddressField"))->isEnabled());
        click(button);
        QVERIFY(!m_secure->listening());
        QTRY_VERIFY(find(QStringLiteral("automaticAddressSwitch"))->isEnabled());
    }

    void pagesAndSheet()
    {
        Device known;
        approve(known, DeviceAccess::viewOnly);
        m_tool->setStatus(bytes(running(QJsonObject{
            {QStringLiteral("peer-1"), node(QStringLiteral("p1"), QStringLiteral("Phone"), {QStringLiteral("100.64.0.5")})},
        })));
        openWindow();
        screenshot(QStringLiteral("sharing-page"));
        showPage(QStringLiteral("Devices"));
        const QList<QQuickItem*> titles = findAll(QStringLiteral("deviceTitle"));
        QCOMPARE(titles.size(), 1);
        QCOMPARE(titles.first()->property("text").toString(), QStringLiteral("Device ") + known.fingerprint.left(12));
        screenshot(QStringLiteral("devices-page"));
        showPage(QStringLiteral("Settings"));
        screenshot(QStringLiteral("settings-page"));
        showPage(QStringLiteral("Sharing"));

        // Not sharing: the sheet has no code and says how to get one.
        click(QStringLiteral("addDeviceButton"));
        QTRY_VERIFY(shown(QStringLiteral("pairingStatus")));
        QCOMPARE(find(QStringLiteral("pairingStatus"))->property("text").toString(),
                 QStringLiteral("Start sharing to create a pairing code."));
        click(QStringLiteral("doneButton"));
        QTRY_VERIFY(!m_view->showIdentity());

        startSharing();
        click(QStringLiteral("addDeviceButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_view->pairingCode().isNull(), kWait);
        QTRY_VERIFY(shown(QStringLiteral("pairingCode")));
        QCOMPARE(m_view->pairingCode().width(), (QrCode::encode(m_secure->pairingPayload().toUtf8())->side()) * 8);
        const QString countdown = find(QStringLiteral("countdown"))->property("text").toString();
        QVERIFY2(countdown == u"Expires in 59 seconds" || countdown == u"Expires in 60 seconds", qPrintable(countdown));
        screenshot(QStringLiteral("pairing-sheet"));
        click(QStringLiteral("doneButton"));
        QTRY_VERIFY(!m_view->showIdentity());
        QVERIFY(!m_secure->pairingInvitation());
    }

    // Another device cannot reach a loopback address: no code is made for one.
    void noCodeOnLoopback()
    {
        openWindow();
        showPage(QStringLiteral("Settings"));
        click(QStringLiteral("automaticAddressSwitch"));
        m_view->setManualAddress(QStringLiteral("127.0.0.1"));
        showPage(QStringLiteral("Sharing"));
        startSharing();
        click(QStringLiteral("addDeviceButton"));
        QTRY_VERIFY(shown(QStringLiteral("refreshPairingCodeButton")));
        QVERIFY(!find(QStringLiteral("refreshPairingCodeButton"))->isEnabled());
        QTest::qWait(100);
        QVERIFY(!m_secure->pairingInvitation());
        QCOMPARE(find(QStringLiteral("pairingStatus"))->property("text").toString(),
                 QStringLiteral("Refresh to create a pairing code."));
    }

    void approvalPromptButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<std::optional<DeviceAccess>>("access");
        QTest::newRow("approve and allow control") << "approveControlButton" << std::optional(DeviceAccess::viewAndControl);
        QTest::newRow("approve view only") << "approveViewButton" << std::optional(DeviceAccess::viewOnly);
        QTest::newRow("reject") << "rejectButton" << std::optional<DeviceAccess>();
    }

    void approvalPromptButtons()
    {
        QFETCH(QString, button);
        QFETCH(std::optional<DeviceAccess>, access);
        openWindow();
        startSharing();
        click(QStringLiteral("addDeviceButton"));
        Device device;
        proveCode(device);
        QTRY_VERIFY(shown(button));
        if (access == DeviceAccess::viewAndControl)
            screenshot(QStringLiteral("approval-prompt"));
        click(button);
        QCOMPARE(m_secure->accessForDevice(device.fingerprint), access);
        if (access) {
            QCOMPARE(m_secure->status(), QStringLiteral("Completing authentication…"));
        } else {
            QVERIFY(device.connection->cancelled);
            QVERIFY(m_secure->status().startsWith(QStringLiteral("Pairing rejected")));
        }
    }

    void closingTheSheetSendsAWaitingDeviceAway()
    {
        openWindow();
        startSharing();
        click(QStringLiteral("addDeviceButton"));
        Device device;
        proveCode(device);
        click(QStringLiteral("doneButton"));
        QTRY_VERIFY(!m_view->showIdentity());
        QVERIFY(device.connection->cancelled);
        QVERIFY(m_secure->status().startsWith(QStringLiteral("Pairing cancelled")));
        QVERIFY(!m_secure->pendingFingerprint());
        QVERIFY(!m_secure->reconnectAllowed());
        QCOMPARE(m_secure->accessForDevice(device.fingerprint), std::nullopt);
    }

    void revocationConfirmation_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("revoked");
        QTest::newRow("revoke") << "revokeConfirmButton" << true;
        QTest::newRow("cancel") << "revokeCancelButton" << false;
    }

    void revocationConfirmation()
    {
        QFETCH(QString, button);
        QFETCH(bool, revoked);
        Device device;
        approve(device, DeviceAccess::viewAndControl);
        openWindow();
        showPage(QStringLiteral("Devices"));
        click(QStringLiteral("revokeButton"));
        QCOMPARE(m_view->revokeFingerprint(), device.fingerprint);
        if (revoked)
            screenshot(QStringLiteral("revoke-prompt"));
        click(button);
        QTRY_COMPARE(m_view->revokeFingerprint(), QString());
        QCOMPARE(m_secure->trusted().contains(device.fingerprint), !revoked);
    }

    void controlConfirmation_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<DeviceAccess>("access");
        QTest::newRow("allow") << "controlConfirmButton" << DeviceAccess::viewAndControl;
        QTest::newRow("cancel") << "controlCancelButton" << DeviceAccess::viewOnly;
    }

    void controlConfirmation()
    {
        QFETCH(QString, button);
        QFETCH(DeviceAccess, access);
        Device device;
        approve(device, DeviceAccess::viewOnly);
        openWindow();
        showPage(QStringLiteral("Devices"));
        click(QStringLiteral("allowControlButton"));
        QCOMPARE(m_view->controlFingerprint(), device.fingerprint);
        if (access == DeviceAccess::viewAndControl)
            screenshot(QStringLiteral("control-prompt"));
        click(button);
        QTRY_COMPARE(m_view->controlFingerprint(), QString());
        QCOMPARE(m_secure->accessForDevice(device.fingerprint), std::optional(access));
        QVERIFY(!m_view->permissionAlertShown());
    }

    void failedSaveShowsTheAlert()
    {
        Device device;
        approve(device, DeviceAccess::viewOnly);
        openWindow();
        startSharing();
        m_backend->updateFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 5};
        showPage(QStringLiteral("Devices"));
        click(QStringLiteral("allowControlButton"));
        click(QStringLiteral("controlConfirmButton"));
        QTRY_VERIFY(m_view->permissionAlertShown());
        QTRY_VERIFY(shown(QStringLiteral("permissionAlertMessage")));
        const QString message = find(QStringLiteral("permissionAlertMessage"))->property("text").toString();
        QVERIFY(m_secure->status().endsWith(message));
        QVERIFY(m_secure->status().startsWith(QStringLiteral("Device permission could not be saved: ")));
        QVERIFY(!m_secure->listening());
        QCOMPARE(m_secure->accessForDevice(device.fingerprint), std::optional(DeviceAccess::viewOnly));
        screenshot(QStringLiteral("permission-alert"));
        click(QStringLiteral("permissionAlertOK"));
        QTRY_VERIFY(!m_view->permissionAlertShown());
    }

};

QTEST_MAIN(HostWindowTest)
#include "tst_HostWindow.moc"
