// The real window (its QML pages over HostView) on fakes: a fake listener and
// connection under the real secure session, a fake keychain that can fail, a
// fake capture service and input services, a fake Tailscale tool. The test
// presses the window's buttons with the mouse and checks what the host did,
// and writes a screenshot of each page and prompt into the build folder.
#include "app/HostView.h"
#include "app/HostWindow.h"
#include "app/WindowPalette.h"

#include "../support/FakeColorSchemePreference.h"
#include "../support/FakeHostServices.h"
#include "../support/FakeSecretBackend.h"
#include "../support/FakeSessionConnection.h"
#include "../support/FakeSessionListener.h"
#include "../support/FakeTailscaleTool.h"
#include "../support/TailscaleStatusJson.h"
#include "../support/WindowDriver.h"
#include "common/PlatformTexts.h"
#include "common/QrCode.h"
#include "host/PairingDisplay.h"
#include "identity/DeviceIdentity.h"
#include "identity/DeviceTrust.h"
#include "identity/Fingerprint.h"
#include "host/HostPermissions.h"
#include "session/PairingInvitation.h"
#include "session/SecureSession.h"
#include "session/SessionFramer.h"
#include "tailnet/TailnetDiscovery.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace tailscale_json;

// Both types are columns of data-driven tests below, and QTest stores column values by their
// metatype.
Q_DECLARE_METATYPE(std::optional<DeviceAccess>)
Q_DECLARE_METATYPE(ColorSchemePreference::Scheme)

namespace {

constexpr int kWait = WindowDriver::kWait;
const QString kTailscaleAddress = QStringLiteral("100.101.102.103");

// The bytes a peer would send for this message. The encoding is taken without a check, so pass
// only messages that can be encoded.
QByteArray frameOf(const SessionMessage& message)
{
    return SessionFramer::frame(message.encode().value());
}

// A device as the host sees it over a fake connection.
struct Device {
    // Each Device gets a newly generated certificate, so two devices in one test differ. It must
    // stay declared before the fingerprint, which is computed from it, as members are initialised
    // in the order of declaration.
    QByteArray certificate = DeviceIdentity::generate().value().certificate;
    // The leading :: reaches the free function, which the member of the same name hides.
    QString fingerprint = ::fingerprint(certificate);
    // Null until proveCode() or connectForDisplay() creates it.
    std::shared_ptr<FakeSessionConnection> connection;
};

} // namespace

// Each test gets fresh fakes from init(). It first prepares them (approved devices, the tailnet's
// status, failures to come), then calls openWindow(), which sets the real session, view and QML on
// top, and then works the window through the driver. Plain checks are for effects that must hold
// as soon as a click returns; the QTRY forms wait while events are processed. The helpers use
// QVERIFY as well, which records a failure but leaves just the helper, so the calling test runs
// on.
class HostWindowTest : public QObject {
    Q_OBJECT

private:
    // Shared by the session under test and the writer in approve(), which is how a test places
    // devices where the session will read them.
    std::shared_ptr<FakeSecretBackend> m_backend;
    // Shared with the session: latest() gives the tests the listener the session had made, and
    // lastParameters the callbacks it handed over.
    std::shared_ptr<FakeListenerFactory> m_factory;
    std::unique_ptr<FakeHostServices> m_fakes;
    std::unique_ptr<FakeTailscaleTool> m_tool;
    // The QML loaded by the engine works on this view, so the engine has to be destroyed first.
    std::unique_ptr<HostView> m_view;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    // Belongs to the engine, so it is set to null whenever the engine is reset.
    QQuickWindow* m_window = nullptr;
    std::unique_ptr<WindowDriver> m_driver;
    // Borrowed from the view and valid only as long as that lives.
    SecureSession* m_secure = nullptr;
    std::unique_ptr<FakeColorSchemePreference> m_scheme;
    // Holds on to the fake scheme it was built from, so it is destroyed before it.
    std::unique_ptr<WindowPalette> m_palette;
    // The window's remembered size goes here, not into the user's settings.
    QTemporaryDir m_configHome;

    // Stores a device as approved before the window opens. Call it before openWindow(), since the
    // session loads the approved devices when the window is first shown.
    void approve(const Device& device, DeviceAccess access)
    {
        DeviceTrust writer(SecureStore(QString(SecureStore::kHostService), m_backend));
        // The existing devices are loaded first because saveTrust() is given the whole map:
        // approving a second device keeps the first.
        QVERIFY(writer.loadTrust().ok());
        DeviceAccessMap devices = writer.deviceAccess();
        devices.insert(device.fingerprint, access);
        QVERIFY(writer.saveTrust(devices).ok());
    }

    // Starts the host's window on the current fakes and returns once it is on screen and the first
    // tailnet read has settled. Whatever the first read should find must be set on the fakes
    // beforehand.
    void openWindow(std::chrono::milliseconds tailnetRefresh = HostView::kTailnetRefreshInterval)
    {
        SecureSession::Timing timing;
        // No spacing between accepted connections, so a test can hand one over without waiting.
        timing.acceptSpacing = 0ms;
        auto* secure = new SecureSession(SecureStore(QString(SecureStore::kHostService), m_backend), m_factory, timing);
        HostView::Settings settings;
        settings.host.tailscale = m_tool->settings();
        settings.computerName = QStringLiteral("Studio");
        settings.tailnetRefreshInterval = tailnetRefresh;
        m_view = std::make_unique<HostView>(
            secure, m_fakes->services(), settings);
        m_secure = m_view->remote()->secure();
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_window = HostWindow::load(*m_engine, m_view.get());
        QVERIFY(m_window);
        m_driver = std::make_unique<WindowDriver>(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // The first-show task: the approved devices are loaded, the tailnet
        // read (which needs this computer's identity).
        if (m_backend->copyFailure)
            return;
        // Waits for the reader to leave its checking text, so that a test begins from a settled
        // state. With a failing keychain the function has returned above, as the read needs the
        // identity.
        QTRY_VERIFY_WITH_TIMEOUT(m_view->remote()->discovery()->status() != u"Checking Tailscale…", kWait);
    }

    // Leaves the host listening and ready, by way of the window's button.
    void startSharing()
    {
        m_driver->click(QStringLiteral("sharingButton"));
        // With automatic addressing the tailnet is read before a listener is made, so the listener
        // turns up some time after the click.
        QTRY_VERIFY_WITH_TIMEOUT(m_factory->latest(), kWait);
        // The fake listener is moved to ready by the test, which stands in for the network here.
        m_factory->latest()->report(SessionListener::State::ready);
        QVERIFY(m_secure->listenerReady());
    }

    // The device reaches the host, proves the code it scanned, and waits.
    void proveCode(Device& device)
    {
        // There is an invitation only while the host shares and the pairing sheet is open, so
        // callers call startSharing() and click the add button first.
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->pairingInvitation(), kWait);
        // A copy, because the session can replace or drop its invitation while the steps below
        // run.
        const PairingInvitation invitation = *m_secure->pairingInvitation();
        device.connection = std::make_shared<FakeSessionConnection>();
        // The test takes the listener's part in the same order as a real connection: the
        // connection is handed over, the client's certificate is checked, and then the connection
        // becomes ready.
        m_factory->latest()->connectionHandler(device.connection);
        QVERIFY(m_factory->lastParameters.verifyClient(device.connection.get(), {device.certificate}));
        device.connection->report(SessionConnection::State::ready);
        SessionMessage pair = SessionMessage::ofKind(QStringLiteral("pair"));
        // The proof is computed from the scanned secret and both fingerprints, the host's first,
        // so it fits this host and this device.
        pair.proof = pairingProof(invitation.secret, m_secure->identityFingerprint(), device.fingerprint);
        device.connection->deliver(frameOf(pair));
        // A correct proof makes the device wait for the user's decision; it does not approve it.
        QCOMPARE(m_secure->pendingFingerprint(), std::optional(device.fingerprint));
    }

    // An approved device through TLS and its hello.
    void connectForDisplay(Device& device)
    {
        // The device must have been stored by approve() before the window opened, and
        // startSharing() must have run, as the listener and its callbacks are used here.
        device.connection = std::make_shared<FakeSessionConnection>();
        m_factory->latest()->connectionHandler(device.connection);
        QVERIFY(m_factory->lastParameters.verifyClient(device.connection.get(), {device.certificate}));
        device.connection->report(SessionConnection::State::ready);
        // A hello takes the place of the pairing proof. For an approved device no decision is
        // needed, so the session is connected as soon as the message is delivered.
        SessionMessage hello = SessionMessage::ofKind(QStringLiteral("hello"));
        hello.text = QStringLiteral("display");
        device.connection->deliver(frameOf(hello));
        QVERIFY(m_secure->connected());
    }

    // The sidebar's entries are named "page" plus the title: "Devices" clicks "pageDevices".
    void showPage(const QString& title)
    {
        m_driver->click(QStringLiteral("page") + title);
    }

    // Ends one run of the window but keeps the keychain, the fakes and the settings, so a
    // following openWindow() acts like the next start of the application. The driver and the
    // engine go before the view they work on.
    void closeWindow()
    {
        m_window->close();
        m_driver.reset();
        m_engine.reset();
        m_window = nullptr;
        m_view.reset();
    }

    // How light the window is drawn at a point of the sidebar, 0 to 255.
    int lightnessAt(QPoint point) const { return m_window->grabWindow().pixelColor(point).lightness(); }
    // A spot that must show bare sidebar background, since text or an icon there would upset the
    // lightness limits the tests compare with.
    static constexpr QPoint kSidebarPoint{8, 700};

    // The controls under `root` a keyboard user must be able to reach.
    static void collectControls(QQuickItem* root, QList<QQuickItem*>& found)
    {
        // A hidden or disabled item ends the search for its whole subtree, as the keyboard cannot
        // reach anything inside it.
        if (!root->isVisible() || !root->isEnabled())
            return;
        // Matched by class name, because these Qt Quick Controls classes have no public headers.
        // Switches are abstract buttons as well.
        if (root->inherits("QQuickAbstractButton") || root->inherits("QQuickComboBox")
            || root->inherits("QQuickTextField"))
            found.append(root);
        // The search also goes on below a control that was found, so nested controls are collected
        // too.
        for (QQuickItem* child : root->childItems())
            collectControls(child, found);
    }

    // What a screen reader says for a control: its Accessible.name, else
    // what Qt Quick's controls give it (a button's text, a field's placeholder).
    static QString accessibleName(QQuickItem* control)
    {
        // Accessible.name is an attached property, which QObject::property() cannot read;
        // QQmlProperty resolves it in the control's own QML context.
        const QString named = QQmlProperty(control, QStringLiteral("Accessible.name"), qmlContext(control)).read().toString();
        if (!named.isEmpty())
            return named;
        if (control->inherits("QQuickAbstractButton"))
            return control->property("text").toString();
        if (control->inherits("QQuickTextField"))
            return control->property("placeholderText").toString();
        // A combo box without an Accessible.name ends here with an empty name, which the Tab test
        // reports as a failure.
        return {};
    }

    // Presses Tab until the focus comes round again; every item it rested on.
    QSet<QQuickItem*> walkTheFocusChain(int atMost)
    {
        QSet<QQuickItem*> reached;
        // The number of presses is fixed and a completed round is not detected; presses beyond one
        // round just add the same items again.
        for (int press = 0; press < atMost; ++press) {
            QTest::keyClick(m_window, Qt::Key_Tab);
            // The ancestors count as reached too, since the focus can rest on an item inside a
            // control.
            for (QQuickItem* item = m_window->activeFocusItem(); item; item = item->parentItem())
                reached.insert(item);
        }
        return reached;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_configHome.isValid());
        // Set before the first QSettings is created, since Qt works out the settings' location
        // once and keeps it.
        qputenv("XDG_CONFIG_HOME", m_configHome.path().toUtf8());
        // The types must be known before an engine loads QML that uses them.
        HostWindow::registerTypes();
    }

    void init()
    {
        m_backend = std::make_shared<FakeSecretBackend>();
        m_factory = std::make_shared<FakeListenerFactory>();
        m_fakes = std::make_unique<FakeHostServices>();
        m_tool = std::make_unique<FakeTailscaleTool>();
        // A running tailnet is the default, so automatic addressing works unless a test sets
        // another status before opening the window.
        m_tool->setStatus(bytes(running()));
        m_scheme = std::make_unique<FakeColorSchemePreference>();
        m_palette = std::make_unique<WindowPalette>(*m_scheme);
        // The settings folder lasts for the whole run, so a window size stored by one test would
        // otherwise carry over into the next.
        QSettings(QStringLiteral("tessal"), QStringLiteral("window")).clear();
    }

    // Runs after failed tests too, and so copes with a window or view that was not created. Users
    // go before what they use: the driver, the engine, the view, then the fakes under the view,
    // and the palette before its scheme.
    void cleanup()
    {
        m_driver.reset();
        m_engine.reset();
        m_window = nullptr;
        m_view.reset();
        m_fakes.reset();
        m_tool.reset();
        m_palette.reset();
        m_scheme.reset();
    }

    // Automatic addressing needs Tailscale; a typed address does not.
    void sharingButtonFollowsTheAddressMode()
    {
        // The tailnet is reported as stopped before the window opens, so the first read finds it
        // that way and automatic addressing has no address to share on.
        QJsonObject stopped = running();
        stopped[QLatin1StringView("BackendState")] = QStringLiteral("Stopped");
        m_tool->setStatus(bytes(stopped));
        openWindow();
        QQuickItem* button = m_driver->find(QStringLiteral("sharingButton"));
        QCOMPARE(button->property("text").toString(), QStringLiteral("Start sharing"));
        QVERIFY(!button->isEnabled());

        showPage(QStringLiteral("Settings"));
        m_driver->click(QStringLiteral("automaticAddressSwitch"));
        // The switch started out on, so one click turns automatic addressing off. From here the
        // button no longer depends on Tailscale.
        QVERIFY(!m_view->remote()->automaticAddress());
        QTRY_VERIFY(button->isEnabled());
        m_driver->screenshot(QStringLiteral("settings-page-manual-address"));

        m_driver->click(button);
        // Checked without waiting: with a typed address no tailnet read comes first, so the
        // listener is started during the click. Compare the wait in startSharing().
        QVERIFY(m_secure->listening());
        QCOMPARE(button->property("text").toString(), QStringLiteral("Stop sharing"));
        // While listening the address mode is locked.
        QVERIFY(!m_driver->find(QStringLiteral("automaticAddressSwitch"))->isEnabled());
        QVERIFY(!m_driver->find(QStringLiteral("manualAddressField"))->isEnabled());
        m_driver->click(button);
        QVERIFY(!m_secure->listening());
        QTRY_VERIFY(m_driver->find(QStringLiteral("automaticAddressSwitch"))->isEnabled());
    }

    // While an automatic start reads the tailnet, the address mode cannot change.
    void addressModeLockedWhileStarting()
    {
        openWindow();
        showPage(QStringLiteral("Settings"));
        QQuickItem* toggle = m_driver->find(QStringLiteral("automaticAddressSwitch"));
        QVERIFY(toggle->isEnabled());
        m_driver->click(QStringLiteral("sharingButton"));
        // The click returns while the Tailscale tool is still being read. The checks up to the
        // wait below run in this gap, before anything listens.
        QVERIFY(m_view->remote()->isStarting());
        QVERIFY(!toggle->isEnabled());
        // Calls the setter directly, past the disabled switch, to show that the view refuses the
        // change itself.
        m_view->setAutomaticAddress(false);
        QVERIFY(m_view->remote()->automaticAddress());
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->listening(), kWait);
        // The lock passes from starting to listening without opening in between.
        QVERIFY(!toggle->isEnabled());
    }

    // Each page and the sheet in the desktop's light and dark, with the
    // screenshots the README shows.
    void pagesAndSheet_data()
    {
        QTest::addColumn<ColorSchemePreference::Scheme>("scheme");
        QTest::addColumn<QString>("look");
        QTest::newRow("light") << ColorSchemePreference::Scheme::light << "light";
        QTest::newRow("dark") << ColorSchemePreference::Scheme::dark << "dark";
    }

    void pagesAndSheet()
    {
        QFETCH(ColorSchemePreference::Scheme, scheme);
        QFETCH(QString, look);
        // Set before the window opens, so it is drawn in this look from its first frame.
        m_scheme->change(scheme);
        Device known;
        approve(known, DeviceAccess::viewOnly);
        // Three peers that differ in the OS they report. The third keeps what node() gives it and
        // is expected as a plain computer.
        QJsonObject tablet = node(QStringLiteral("p2"), QStringLiteral("iPad"), {QStringLiteral("100.64.0.6")});
        tablet[QLatin1StringView("OS")] = QStringLiteral("iOS");
        QJsonObject phone = node(QStringLiteral("p1"), QStringLiteral("Pixel"), {QStringLiteral("100.64.0.5")});
        phone[QLatin1StringView("OS")] = QStringLiteral("android");
        m_tool->setStatus(bytes(running(QJsonObject{
            {QStringLiteral("peer-1"), phone},
            {QStringLiteral("peer-2"), tablet},
            {QStringLiteral("peer-3"), node(QStringLiteral("p3"), QStringLiteral("Workstation"), {QStringLiteral("100.64.0.7")})},
        })));
        openWindow();
        const int lightness = lightnessAt(kSidebarPoint);
        // The limits leave a wide gap: a middle grey of 120 fails in both looks, so a window that
        // ignores the scheme cannot pass by being in between.
        QVERIFY2(scheme == ColorSchemePreference::Scheme::dark ? lightness < 80 : lightness > 170,
                 qPrintable(QString::number(lightness)));
        // The displays are listed from the start, and the first one is chosen.
        QTRY_VERIFY(m_fakes->capture.loadPending());
        // The fake capture service holds its answer until the test finishes the load, which is why
        // the test first waits for the request to be pending.
        m_fakes->capture.finishLoading(QList<CaptureDisplay>{{.id = FakeHostServices::kDisplayID, .width = 1280,
                                                              .height = 800, .name = QStringLiteral("DELL U2720Q"),
                                                              .connector = QStringLiteral("DP-1")}});
        QTRY_VERIFY(m_driver->find(QStringLiteral("previewButton"))->isEnabled());
        // The label is made of the name and the size given above; the connector does not appear in
        // it.
        QCOMPARE(m_driver->find(QStringLiteral("displayPicker"))->property("currentText").toString(),
                 QStringLiteral("DELL U2720Q · 1280 × 800"));
        m_driver->screenshot(QStringLiteral("sharing-") + look);
        showPage(QStringLiteral("Devices"));
        const QList<QQuickItem*> titles = m_driver->findAll(QStringLiteral("deviceTitle"));
        QCOMPARE(titles.size(), 1);
        // The title carries the first 12 characters of the fingerprint.
        QCOMPARE(titles.first()->property("text").toString(), QStringLiteral("Device ") + known.fingerprint.left(12));
        QVERIFY(!m_driver->shown(QStringLiteral("noApprovedDevices")));
        // The tailnet's devices by their kind.
        QTRY_COMPARE(m_driver->findAll(QStringLiteral("peerName")).size(), 3);
        // Compared as a map from name to icon, so the order in which the page lists the peers does
        // not matter.
        QMap<QString, QString> icons;
        for (QQuickItem* peer : m_driver->findAll(QStringLiteral("peerName")))
            icons.insert(peer->property("text").toString(), peer->property("iconName").toString());
        QCOMPARE(icons, (QMap<QString, QString>{{QStringLiteral("Pixel"), QStringLiteral("phone-symbolic")},
                                                {QStringLiteral("iPad"), QStringLiteral("tablet-symbolic")},
                                                {QStringLiteral("Workstation"), QStringLiteral("computer-symbolic")}}));
        m_driver->screenshot(QStringLiteral("devices-") + look);
        showPage(QStringLiteral("Settings"));
        m_driver->screenshot(QStringLiteral("settings-") + look);
        showPage(QStringLiteral("Sharing"));

        // Not sharing: the sheet has no code and says how to get one.
        m_driver->click(QStringLiteral("addDeviceButton"));
        QTRY_VERIFY(m_driver->shown(QStringLiteral("pairingStatus")));
        QCOMPARE(m_driver->text(QStringLiteral("pairingStatus")),
                 QStringLiteral("Start sharing to create a pairing code."));
        m_driver->click(QStringLiteral("doneButton"));
        QTRY_VERIFY(!m_view->showIdentity());

        startSharing();
        // Measured before the sheet opens, as the baseline for the dimming check below.
        const int undimmed = lightnessAt(kSidebarPoint);
        m_driver->click(QStringLiteral("addDeviceButton"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_view->pairingCode().isNull(), kWait);
        QTRY_VERIFY(m_driver->shown(QStringLiteral("pairingCode")));
        // The image has 8 pixels to a module: a code with a side of 41 is 328 pixels wide.
        QCOMPARE(m_view->pairingCode().width(), (QrCode::encode(m_secure->pairingPayload().toUtf8())->side()) * 8);
        const QString countdown = m_driver->text(QStringLiteral("countdown"));
        // Two texts are accepted because a second can pass between the making of the code and the
        // reading of the label.
        QVERIFY2(countdown == u"Expires in 59 seconds" || countdown == u"Expires in 60 seconds", qPrintable(countdown));
        m_driver->screenshot(QStringLiteral("pairing-") + look);
        // Modal over a dimmed page: the page is darker and takes no click.
        QVERIFY(m_driver->shown(QStringLiteral("pageDimmer")));
        // A margin of 10 steps, so that a slight difference in drawing does not count as dimming.
        QVERIFY2(lightnessAt(kSidebarPoint) < undimmed - 10,
                 qPrintable(QStringLiteral("%1 against %2").arg(lightnessAt(kSidebarPoint)).arg(undimmed)));
        m_driver->click(QStringLiteral("pageDevices"));
        // Gives a click that wrongly got through the time to take effect. A QTRY check would pass
        // at once and prove nothing.
        QTest::qWait(100);
        QCOMPARE(m_view->page(), HostView::Page::sharing);
        QVERIFY(m_view->showIdentity());
        m_driver->click(QStringLiteral("doneButton"));
        QTRY_VERIFY(!m_view->showIdentity());
        // Closing the sheet also withdraws the code, so one scanned earlier cannot be used after
        // it.
        QVERIFY(!m_secure->pairingInvitation());
    }

    // The desktop turning dark while the window is open redraws it dark.
    void followsTheDesktopsChoiceWhileOpen()
    {
        openWindow();
        QVERIFY(lightnessAt(kSidebarPoint) > 170);
        m_scheme->change(ColorSchemePreference::Scheme::dark);
        QTRY_VERIFY(lightnessAt(kSidebarPoint) < 80);
        // A desktop without a preference gets the light look, so this step must bring the window
        // back from dark.
        m_scheme->change(ColorSchemePreference::Scheme::noPreference);
        QTRY_VERIFY(lightnessAt(kSidebarPoint) > 170);
    }

    // With nothing approved the Devices page says so and offers the next step.
    void noApprovedDevicesLeadsToAddDevice()
    {
        openWindow();
        showPage(QStringLiteral("Devices"));
        QVERIFY(m_driver->shown(QStringLiteral("noApprovedDevices")));
        QQuickItem* add = m_driver->find(QStringLiteral("devicesAddDeviceButton"));
        // Highlighted, as adding a device is the step the empty page leads to.
        QVERIFY(add->property("highlighted").toBool());
        m_driver->click(add);
        QTRY_VERIFY(m_view->showIdentity());
    }

    // The size the user left the window at is the size it opens at; a size
    // below the window's smallest is not taken.
    void windowSizeIsRemembered()
    {
        openWindow();
        const QSize original = m_window->size();
        // Smaller than the default so that it differs from it, yet it must stay above the window's
        // smallest size or it would not be taken on reopening.
        const QSize chosen(original.width() - 100, original.height() - 80);
        m_window->resize(chosen);
        // The window system applies a resize later, so the size is waited for before the window is
        // closed.
        QTRY_COMPARE(m_window->size(), chosen);
        closeWindow();
        openWindow();
        QCOMPARE(m_window->size(), chosen);
        closeWindow();

        // Written past the window, under the names it reads at the start. 200 by 100 is below the
        // smallest size, and the window is then expected at its default size, not enlarged to the
        // minimum.
        QSettings(QStringLiteral("tessal"), QStringLiteral("window")).setValue(QStringLiteral("size"), QSize(200, 100));
        openWindow();
        QCOMPARE(m_window->size(), original);
    }

    // Every control of each page and of the sheet can be reached with Tab,
    // and has a name for a screen reader.
    void everyControlIsReachedByTab_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("Sharing") << "Sharing";
        QTest::newRow("Devices") << "Devices";
        QTest::newRow("Settings") << "Settings";
        // The empty page name selects the sheet in the test below.
        QTest::newRow("pairing sheet") << "";
    }

    void everyControlIsReachedByTab()
    {
        QFETCH(QString, page);
        Device known;
        // With an approved device the Devices page has that device's buttons to walk through as
        // well.
        approve(known, DeviceAccess::viewOnly);
        openWindow();
        QList<QQuickItem*> controls;
        if (page.isEmpty()) {
            startSharing();
            m_driver->click(QStringLiteral("addDeviceButton"));
            QTRY_VERIFY(m_driver->shown(QStringLiteral("pairingCode")));
            // The sheet is looked up as a plain QObject and entered through its contentItem, where
            // the tree of items that collectControls() walks begins.
            auto* sheet = m_window->findChild<QObject*>(QStringLiteral("pairingSheet"));
            QVERIFY(sheet);
            collectControls(sheet->property("contentItem").value<QQuickItem*>(), controls);
        } else {
            showPage(page);
            // The sidebar and the toolbar lie outside the page's own item, so their controls are
            // collected separately.
            for (const char* part : {"sidebar", "toolbar"})
                collectControls(m_driver->find(QLatin1StringView(part)), controls);
            // The page's item is named after it in lower case: "Sharing" gives "sharingTab".
            collectControls(m_driver->find(page.toLower() + QStringLiteral("Tab")), controls);
        }
        // Without this an empty list would pass, since the loop below would check nothing.
        QVERIFY(controls.size() > 2);
        // Two rounds and a little more: 10 controls give 24 presses, which leaves room for stops
        // on items that are not in the list.
        const QSet<QQuickItem*> reached = walkTheFocusChain(int(controls.size()) * 2 + 4);
        for (QQuickItem* control : controls) {
            // Used in the failure messages, where a control without an object name is told by its
            // text.
            const QString name = control->objectName().isEmpty() ? control->property("text").toString()
                                                                  : control->objectName();
            QVERIFY2(reached.contains(control), qPrintable(name + QStringLiteral(" is not reached by Tab")));
            QVERIFY2(!accessibleName(control).isEmpty(), qPrintable(name + QStringLiteral(" has no accessible name")));
        }
    }

    // A keyring that could not be read (locked, or not running yet) says so
    // on the Sharing page, and the read is tried again once it can work.
    void anUnreadableIdentitySaysSoAndIsReadAgain()
    {
        // Set before the window opens so that the very first read fails; the 5 comes back in the
        // message shown to the user. openWindow() then returns without waiting for the tailnet.
        m_backend->copyFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 5};
        openWindow();
        QTRY_VERIFY(m_driver->shown(QStringLiteral("trustProblemCard")));
        QVERIFY(m_driver->text(QStringLiteral("trustProblemText")).startsWith(QStringLiteral("Keychain read failed (5). ")));
        QVERIFY(!m_secure->identity());
        m_driver->screenshot(QStringLiteral("trust-problem"));
        // The Devices page says why its tailnet is not read.
        showPage(QStringLiteral("Devices"));
        // The tailnet is not read without an identity, so the same keychain message stands in
        // place of its status.
        QVERIFY(m_driver->text(QStringLiteral("tailnetStatusText")).startsWith(QStringLiteral("Keychain read failed (5).")));
        showPage(QStringLiteral("Sharing"));

        // Still failing: the card stays.
        m_driver->click(QStringLiteral("readTrustAgainButton"));
        // Checked right after the click: a second failed read must not take the card away.
        QVERIFY(m_driver->shown(QStringLiteral("trustProblemCard")));
        m_backend->copyFailure.reset();
        m_driver->click(QStringLiteral("readTrustAgainButton"));
        QTRY_VERIFY(!m_driver->shown(QStringLiteral("trustProblemCard")));
        QVERIFY(m_secure->identity());
        // With an identity the tailnet is read, and sharing can start.
        QTRY_VERIFY_WITH_TIMEOUT(m_view->remote()->discovery()->current(), kWait);
        // The button follows the tailnet read, which the recovered identity made possible, so no
        // restart is needed.
        QTRY_VERIFY(m_driver->find(QStringLiteral("sharingButton"))->isEnabled());
        // The text is the reader's own status again, and the keychain message is gone.
        QCOMPARE(m_driver->text(QStringLiteral("tailnetStatusText")), m_view->remote()->discovery()->status());
    }

    // Where the host cannot start, a window of its own says why, in the
    // desktop's look, until the user closes it.
    void aProblemIsSaidInAWindowOfItsOwn()
    {
        m_scheme->change(ColorSchemePreference::Scheme::dark);
        const QString problem = QStringLiteral("This Wayland desktop offers no screen sharing Tessal can use.");
        // No view is created here: the problem window needs just an engine and the text, and
        // cleanup() accepts the missing view.
        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_window = HostWindow::loadProblem(*m_engine, problem);
        QVERIFY(m_window);
        m_driver = std::make_unique<WindowDriver>(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QCOMPARE(m_driver->text(QStringLiteral("problemText")), problem);
        // A point near the corner, away from the text and the button.
        QVERIFY(lightnessAt(QPoint(4, 4)) < 80);
        m_driver->screenshot(QStringLiteral("problem-window"));
        m_driver->click(QStringLiteral("closeButton"));
        QTRY_VERIFY(!m_window->isVisible());
    }

    // The switch writes the login start; beside it the page says what else
    // starts the host at login, before and after the switch is turned.
    void startAtLoginSaysWhatElseStartsTheHost_data()
    {
        QTest::addColumn<QString>("other");
        QTest::newRow("nothing else") << QString();
        QTest::newRow("the user service") << QStringLiteral("The user service tessal-host is enabled.");
    }

    void startAtLoginSaysWhatElseStartsTheHost()
    {
        QFETCH(QString, other);
        // Set before the window opens, so the note is already there when the page is first shown.
        m_fakes->startAtLogin.other = other;
        openWindow();
        showPage(QStringLiteral("Settings"));
        // The note is shown exactly when there is something to say: an empty text hides it.
        QCOMPARE(m_driver->shown(QStringLiteral("startAtLoginNote")), !other.isEmpty());
        QCOMPARE(m_driver->text(QStringLiteral("startAtLoginNote")), other);
        m_driver->click(QStringLiteral("startAtLoginSwitch"));
        // Read from the fake, so the click has gone all the way to the service and has not just
        // moved the switch.
        QTRY_VERIFY(m_fakes->startAtLogin.enabled);
        QTRY_VERIFY(m_driver->find(QStringLiteral("startAtLoginSwitch"))->property("checked").toBool());
        // Turning on the window's own login start must leave the note about the other one as it
        // was.
        QCOMPARE(m_driver->shown(QStringLiteral("startAtLoginNote")), !other.isEmpty());
        QCOMPARE(m_driver->text(QStringLiteral("startAtLoginNote")), other);
    }

    // Another device cannot reach a loopback address: no code is made for one.
    void noCodeOnLoopback()
    {
        openWindow();
        showPage(QStringLiteral("Settings"));
        m_driver->click(QStringLiteral("automaticAddressSwitch"));
        // Set through the view instead of typed into the field, after the switch has been turned
        // to a manual address.
        m_view->setManualAddress(QStringLiteral("127.0.0.1"));
        showPage(QStringLiteral("Sharing"));
        startSharing();
        m_driver->click(QStringLiteral("addDeviceButton"));
        QTRY_VERIFY(m_driver->shown(QStringLiteral("refreshPairingCodeButton")));
        // The listener is ready here, so it is the loopback address that disables the button.
        QVERIFY(!m_driver->find(QStringLiteral("refreshPairingCodeButton"))->isEnabled());
        // Time for a code that should not be made to appear; checking at once could miss it.
        QTest::qWait(100);
        QVERIFY(!m_secure->pairingInvitation());
        QCOMPARE(m_driver->text(QStringLiteral("pairingStatus")),
                 QStringLiteral("Refresh to create a pairing code."));
    }

    void approvalPromptButtons_data()
    {
        // The column holds the button's object name, by which it is both awaited and clicked.
        QTest::addColumn<QString>("button");
        QTest::addColumn<std::optional<DeviceAccess>>("access");
        QTest::newRow("approve and allow control") << "approveControlButton" << std::optional(DeviceAccess::viewAndControl);
        QTest::newRow("approve view only") << "approveViewButton" << std::optional(DeviceAccess::viewOnly);
        // An empty optional stands for no access at all, which is what a rejected device must end
        // up with.
        QTest::newRow("reject") << "rejectButton" << std::optional<DeviceAccess>();
    }

    void approvalPromptButtons()
    {
        QFETCH(QString, button);
        QFETCH(std::optional<DeviceAccess>, access);
        openWindow();
        startSharing();
        m_driver->click(QStringLiteral("addDeviceButton"));
        Device device;
        // Done with the sheet open, since that is what makes the invitation the device answers to.
        proveCode(device);
        QTRY_VERIFY(m_driver->shown(button));
        // One row takes the picture, as the prompt is the same in each.
        if (access == DeviceAccess::viewAndControl)
            m_driver->screenshot(QStringLiteral("approval-prompt"));
        m_driver->click(button);
        // Compared as optionals, so this one line covers both approvals and the rejection.
        QCOMPARE(m_secure->accessForDevice(device.fingerprint), access);
        if (access) {
            // Approving stores the access at once, but the session is still to be completed by the
            // device, so the status does not say connected yet.
            QCOMPARE(m_secure->status(), QStringLiteral("Completing authentication…"));
        } else {
            // A rejected device has its connection closed, beyond being left without access.
            QVERIFY(device.connection->cancelled);
            QVERIFY(m_secure->status().startsWith(QStringLiteral("Pairing rejected")));
        }
    }

    void closingTheSheetSendsAWaitingDeviceAway()
    {
        openWindow();
        startSharing();
        m_driver->click(QStringLiteral("addDeviceButton"));
        Device device;
        proveCode(device);
        // Done is pressed while the device still waits, so no decision has been made. Closing must
        // count as a refusal and must not leave the device pending.
        m_driver->click(QStringLiteral("doneButton"));
        QTRY_VERIFY(!m_view->showIdentity());
        QVERIFY(device.connection->cancelled);
        QVERIFY(m_secure->status().startsWith(QStringLiteral("Pairing cancelled")));
        QVERIFY(!m_secure->pendingFingerprint());
        QVERIFY(!m_secure->reconnectAllowed());
        // No entry at all, which differs from view only.
        QCOMPARE(m_secure->accessForDevice(device.fingerprint), std::nullopt);
    }

    // The tailnet is read again every interval while the application is
    // active, and at once when it becomes active again.
    void tailnetReadAgainWhileActive()
    {
        // An interval of 100 ms, so that several reads fit into the test.
        openWindow(100ms);
        m_view->setApplicationActive(true);
        // Opening the window reads the tailnet too, so a count of three shows that reads are
        // repeated.
        QTRY_VERIFY_WITH_TIMEOUT(m_tool->runs() >= 3, kWait);
        m_view->setApplicationActive(false);
        // A read already under way is allowed to end first; otherwise it could still change the
        // count taken next.
        QTRY_VERIFY_WITH_TIMEOUT(!m_view->remote()->discovery()->refreshing(), kWait);
        const int runs = m_tool->runs();
        // Four intervals long: a timer left running would have added reads by then.
        QTest::qWait(400);
        QCOMPARE(m_tool->runs(), runs);
        m_view->setApplicationActive(true);
        QTRY_VERIFY_WITH_TIMEOUT(m_tool->runs() > runs, kWait);
    }

    // Screen access withdrawn while a device watches: the recheck on
    // activation notices, and the session ends.
    void lostScreenAccessEndsTheSession()
    {
        Device device;
        approve(device, DeviceAccess::viewAndControl);
        openWindow();
        QVERIFY(m_view->permissions()->screenRecordingAllowed());
        startSharing();
        connectForDisplay(device);
        QTRY_VERIFY(m_driver->shown(QStringLiteral("connectedDevice")));
        QCOMPARE(m_driver->text(QStringLiteral("connectedDevice")), QStringLiteral("Device ") + device.fingerprint.left(12));

        // Changed in the fake alone, with nothing to announce it, so the host can learn of it only
        // by checking again.
        m_fakes->capture.allowed = false;
        // Going inactive first makes the next call a real change to active, which sets off the
        // recheck.
        m_view->setApplicationActive(false);
        m_view->setApplicationActive(true);
        QVERIFY(!m_view->permissions()->screenRecordingAllowed());
        QVERIFY(!m_secure->connected());
        QVERIFY(device.connection->cancelled);
        QVERIFY(m_secure->status().startsWith(PlatformTexts::screenAccessUnavailable()));
        // Just the session ends: the host goes on listening, and the window offers to add a device
        // again.
        QVERIFY(m_secure->listening());
        QTRY_VERIFY(m_driver->shown(QStringLiteral("addDeviceButton")));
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
        m_driver->click(QStringLiteral("revokeButton"));
        // The first click only asks. The view holds the fingerprint in question while the prompt
        // is open and clears it after either answer.
        QCOMPARE(m_view->revokeFingerprint(), device.fingerprint);
        if (revoked)
            m_driver->screenshot(QStringLiteral("revoke-prompt"));
        m_driver->click(button);
        QTRY_COMPARE(m_view->revokeFingerprint(), QString());
        // Covers both rows: the device is gone after revoking and still trusted after cancelling.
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
        m_driver->click(QStringLiteral("allowControlButton"));
        // As with revoking, the click on the device's button changes nothing yet; it names the
        // device the prompt is about.
        QCOMPARE(m_view->controlFingerprint(), device.fingerprint);
        if (access == DeviceAccess::viewAndControl)
            m_driver->screenshot(QStringLiteral("control-prompt"));
        m_driver->click(button);
        QTRY_COMPARE(m_view->controlFingerprint(), QString());
        // The cancel row expects the access the device started with, so an early change would show
        // up here.
        QCOMPARE(m_secure->accessForDevice(device.fingerprint), std::optional(access));
        QVERIFY(!m_view->permissionAlertShown());
    }

    void failedSaveShowsTheAlert()
    {
        Device device;
        approve(device, DeviceAccess::viewOnly);
        openWindow();
        startSharing();
        // Set after approve() and openWindow(), whose own work on the same backend has to succeed;
        // from here on updates fail.
        m_backend->updateFailure = SecretBackend::Status{SecretBackend::Outcome::failure, 5};
        showPage(QStringLiteral("Devices"));
        m_driver->click(QStringLiteral("allowControlButton"));
        m_driver->click(QStringLiteral("controlConfirmButton"));
        QTRY_VERIFY(m_view->permissionAlertShown());
        QTRY_VERIFY(m_driver->shown(QStringLiteral("permissionAlertMessage")));
        QCOMPARE(m_driver->text(QStringLiteral("permissionAlertMessage")), QStringLiteral("Keychain update failed (5)."));
        // The alert shows the bare error, while the session's status puts before it what could not
        // be saved.
        QCOMPARE(m_secure->status(), QStringLiteral("Device permission could not be saved: Keychain update failed (5)."));
        // A permission that cannot be saved also stops the sharing that was running.
        QVERIFY(!m_secure->listening());
        // The access in memory stays as it was, so the device does not gain control that was never
        // stored.
        QCOMPARE(m_secure->accessForDevice(device.fingerprint), std::optional(DeviceAccess::viewOnly));
        m_driver->screenshot(QStringLiteral("permission-alert"));
        m_driver->click(QStringLiteral("permissionAlertOK"));
        QTRY_VERIFY(!m_view->permissionAlertShown());
    }

};

// Supplies main() with the application object the window needs. The moc output is included below
// because the class is declared in this source file, not in a header.
QTEST_MAIN(HostWindowTest)
#include "tst_HostWindow.moc"
