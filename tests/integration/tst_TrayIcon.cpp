// The tray icon on a private session bus (with-keyring's, which starts
// nothing on demand), with a StatusNotifierWatcher of the test's own that
// also reads the icon and clicks its menu as a desktop's tray does, over the
// whole host on real parts (its own keyring and X server, TLS on loopback):
// the icon registers, registers again with a watcher that comes later, waits
// quietly with none, follows a device that watches and one that gets
// control, its menu stops control, ends the session and stops sharing, and
// what a tray sends it is checked before anything is done.
#include "app/TrayStatus.h"
#include "host/ApprovedDeviceRow.h"
#include "host/HostSession.h"
#include "identity/Fingerprint.h"
#include "media/MediaSession.h"
#include "platform/linux/StatusNotifierItem.h"
#include "session/SecureSession.h"
#include "support/RealHostParts.h"
#include "support/TestTray.h"
#include "support/ViewingDevice.h"

#include <QTest>

#include <memory>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
// Limit for each wait here that ends on a condition. Where a case must show that nothing comes
// there is no condition to end on, so it waits a fixed time instead: 300 ms for a registration, 50
// ms for a menu choice.
constexpr int kWait = RealHostParts::kWait;

} // namespace

// One host serves the whole run, while the tray, the item and the status are made anew for each
// case. The host's state flows through TrayStatus into the item, the item publishes it on the bus
// and TestTray reads it back there; a menu click takes the opposite way. The members stand in the
// order of dependence, so that even without the cleanup functions they are destroyed from the
// status back to the parts.
class TrayIconTest : public QObject {
    Q_OBJECT

private:
    RealHostParts m_parts;
    std::unique_ptr<HostSession> m_host;
    // Borrowed from m_host and set once in initTestCase: not to be used after cleanupTestCase has
    // reset the host.
    SecureSession* m_secure = nullptr;
    // Both identities are made once for the whole run, since initTestCase approves exactly these
    // and a device made later from a new identity would not be an approved one.
    DeviceIdentity::Saved m_viewer = DeviceIdentity::generate().value();
    DeviceIdentity::Saved m_controller = DeviceIdentity::generate().value();
    std::unique_ptr<TestTray> m_tray;
    std::unique_ptr<StatusNotifierItem> m_item;
    std::unique_ptr<TrayStatus> m_status;
    // Nothing sets this back between cases. The counts of 1 and 2 in registersWithTheWatcher hold
    // because no other case opens the icon with a window; a second one that does must count from
    // the value it finds.
    int m_windowOpened = 0;

    static StatusNotifierItem::Identity identity() { return {QStringLiteral("tessal-host"), TrayStatus::kTitle}; }

    // The host's icon as main.cpp makes it; with `window` the menu opens one.
    void openIcon(bool window)
    {
        auto item = StatusNotifierItem::open(identity(), &TrayStatus::iconImages);
        // The message asks for error() only when opening failed, because the macro may evaluate
        // its message on success too.
        QVERIFY2(item.ok(), item.ok() ? "" : qPrintable(item.error().description()));
        m_item = std::move(item).value();
        TrayStatus::Operations operations;
        // Without a window the operation stays empty, and the item changes with it: ItemIsMenu is
        // false with a window and true without one, as two of the cases below check.
        if (window)
            operations.openWindow = [this] { ++m_windowOpened; };
        // The status gets plain pointers to the host and the item, so both must outlive it.
        m_status = std::make_unique<TrayStatus>(m_host.get(), m_item.get(), std::move(operations));
    }

    // An item of its own, without the host, showing `look`.
    void openItem(const StatusIndicatorLook& look, StatusNotifierItem::IconImages images = {})
    {
        auto item = StatusNotifierItem::open(identity(), std::move(images));
        QVERIFY(item.ok());
        m_item = std::move(item).value();
        // The first look counts as a change too: it brings signals of its own, which
        // changesAreSignalled waits for and clears before it counts.
        m_item->show(look);
    }

    // A menu of one enabled entry, and a second disabled one when `twoEntries`.
    static StatusIndicatorLook menuLook(bool twoEntries)
    {
        StatusIndicatorLook look;
        // On the bus the entries are numbered from 1, as id 0 is the menu itself, while the entry
        // handler is given the place in this list. A click on id 1 therefore arrives as 0, and
        // "Off", when it is there, has id 2.
        look.menu = {{QStringLiteral("On"), true}};
        if (twoEntries)
            look.menu.append({QStringLiteral("Off"), false});
        return look;
    }

    // Needs an open item. A case that wants the name after closing the item has to copy it first.
    QString name() const { return m_item->serviceName(); }

    // Brings a device all the way to a running session: the host speaks first, so the device waits
    // for its hello before answering with its own, and only then does the host count it as
    // connected.
    void connectDisplay(ViewingDevice& device)
    {
        // The connection of the device before may still be closing when the next one comes.
        // Waiting for it to go keeps the new device from meeting it, and keeps connected() below
        // from being true for the old one.
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->hasConnection(), kWait);
        QVERIFY(device.client.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
    }

    // The identities are new in each run, so the expected title is worked out from the certificate
    // with the function for approved devices' titles rather than written down.
    static QString titleOf(const DeviceIdentity::Saved& device)
    {
        return ApprovedDeviceRow::titleFor(fingerprint(device.certificate));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_parts.open();
        auto* secure = m_parts.makeSecureSession();
        // The stored trust is loaded before the two approvals are added to it.
        QVERIFY(secure->loadTrust().ok());
        m_host = std::make_unique<HostSession>(secure, m_parts.services(), m_parts.hostSettings());
        m_secure = m_host->secure();
        // The two kinds of access lead to the two looks under test: a view-only device gives "is
        // watching", one that may also control gives "has control".
        RealHostParts::approve(*m_secure, m_viewer, DeviceAccess::viewOnly);
        RealHostParts::approve(*m_secure, m_controller, DeviceAccess::viewAndControl);
    }

    // A new tray starts with empty lists of registrations and signals, so a case can compare them
    // whole. It is on the bus but is no watcher yet: each case that needs one calls own() at the
    // moment it wants it to appear.
    void init()
    {
        m_tray = std::make_unique<TestTray>();
        QVERIFY(m_tray->ready());
    }

    // Runs after a failed case as well. The status goes before the item it points to, and the
    // shared host stops sharing because the next case may expect to start from "Passive" and
    // "Sharing is off".
    void cleanup()
    {
        m_status.reset();
        m_item.reset();
        m_tray.reset();
        m_host->stopSharing();
    }

    // The host was built on services of the parts, so it goes before they are closed.
    void cleanupTestCase()
    {
        m_host.reset();
        m_parts.close();
    }

    void registersWithTheWatcher()
    {
        QVERIFY(m_tray->own());
        openIcon(true);
        QVERIFY(name().startsWith(QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(::getpid())));
        QTRY_COMPARE_WITH_TIMEOUT(m_tray->registrations, QStringList{name()}, kWait);
        // Compares the sender's unique bus name with the owner of the registered name: the
        // registration must come from the very connection that holds that name.
        QCOMPARE(m_tray->registrationSenders, QStringList{m_tray->ownerOf(name())});
        QTRY_VERIFY_WITH_TIMEOUT(m_item->registered(), kWait);

        QCOMPARE(m_tray->text(name(), "Category"), QStringLiteral("ApplicationStatus"));
        QCOMPARE(m_tray->text(name(), "Id"), QStringLiteral("tessal-host"));
        QCOMPARE(m_tray->text(name(), "Title"), QStringLiteral("Tessal Host"));
        QCOMPARE(m_tray->text(name(), "Status"), QStringLiteral("Passive"));
        QCOMPARE(m_tray->text(name(), "IconName"), QStringLiteral("tessal-host"));
        QCOMPARE(m_tray->text(name(), "Menu"), QStringLiteral("/MenuBar"));
        QCOMPARE(m_tray->toolTip(name()), QStringLiteral("Tessal Host|Sharing is off"));
        // The window opens on a click; the menu is for the other button.
        const GVariantHandle isMenu = m_tray->property(name(), "ItemIsMenu");
        QVERIFY(isMenu && !g_variant_get_boolean(isMenu.get()));
        // Drawn from the bundled icon, for a tray that cannot find the installed one.
        const GVariantHandle pixmaps = m_tray->property(name(), "IconPixmap");
        // A tray may take any of several sizes; the case looks at the first, which is 16 by 16
        // pixels. At four bytes a pixel that makes 1024 bytes.
        QVERIFY(pixmaps && g_variant_n_children(pixmaps.get()) > 0);
        qint32 width = 0;
        qint32 height = 0;
        GVariant* bytes = nullptr;
        // The "@ay" hands out the byte array as a reference of its own, which the handle on the
        // next line takes over and releases.
        g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
        const GVariantHandle ownedBytes(bytes);
        QCOMPARE(width, 16);
        QCOMPARE(height, 16);
        QCOMPARE(g_variant_n_children(bytes), gsize(16 * 16 * 4));

        QVERIFY(m_tray->call(name(), StatusNotifierItem::kItemPath, TestTray::kItemInterface, "Activate",
                             g_variant_new("(ii)", 10, 10), G_VARIANT_TYPE_UNIT)
                    .ok());
        // The reply to the call does not show that the window was opened, so the count is waited
        // for. The menu entry then has to reach the same operation and raise it from 1 to 2.
        QTRY_COMPARE_WITH_TIMEOUT(m_windowOpened, 1, kWait);
        m_tray->click(name(), QStringLiteral("Open Tessal Host"));
        QTRY_COMPARE_WITH_TIMEOUT(m_windowOpened, 2, kWait);

        // The icon goes with the host: its name leaves the bus.
        const QString gone = name();
        // Same order as in cleanup, which later finds both pointers empty and does nothing with
        // them.
        m_status.reset();
        m_item.reset();
        QTRY_VERIFY_WITH_TIMEOUT(m_tray->ownerOf(gone).isEmpty(), kWait);
    }

    // No tray yet (it starts after the host, or is restarted): nothing fails, and the icon comes once one is there.
    void waitsForAWatcherThatComesLater()
    {
        openIcon(false);
        // There is no event to wait for when nothing should happen, so this gives a wrong
        // registration or an early failure time to show.
        QTest::qWait(300);
        QVERIFY(m_tray->registrations.isEmpty());
        QVERIFY(!m_item->registered());
        // The item holds its own name and answers on it whether or not a watcher has taken it in.
        QCOMPARE(m_tray->text(name(), "Status"), QStringLiteral("Passive"));

        QVERIFY(m_tray->own());
        QTRY_COMPARE_WITH_TIMEOUT(m_tray->registrations, QStringList{name()}, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_item->registered(), kWait);

        // Giving up the name is what a tray's exit looks like to the item, which must then stop
        // counting itself as registered.
        QVERIFY(m_tray->release());
        QTRY_VERIFY_WITH_TIMEOUT(!m_item->registered(), kWait);
        QVERIFY(m_tray->own());
        // The second registration carries the same name as the first: the item stays open across
        // the change of watchers and only announces itself again.
        QTRY_COMPARE_WITH_TIMEOUT(m_tray->registrations, (QStringList{name(), name()}), kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_item->registered(), kWait);
    }

    void followsTheDevicesAndItsMenuActs()
    {
        QVERIFY(m_tray->own());
        openIcon(false);
        const GVariantHandle isMenu = m_tray->property(name(), "ItemIsMenu");
        QVERIFY(isMenu && g_variant_get_boolean(isMenu.get()));
        // Without a window to open, the entries are the three used below: "Stop control", "End
        // session" and "Stop sharing".
        QCOMPARE(m_tray->menu(name()).size(), 3);

        RealHostParts::shareOnLoopback(*m_host);
        QTRY_COMPARE_WITH_TIMEOUT(m_tray->text(name(), "Status"), QStringLiteral("Active"), kWait);
        QCOMPARE(m_tray->text(name(), "IconName"), QStringLiteral("tessal-host-sharing"));
        QCOMPARE(m_tray->toolTip(name()), QStringLiteral("Tessal Host|Ready to connect"));
        QVERIFY(m_tray->signalsSeen.contains(QStringLiteral("NewStatus Active")));
        QVERIFY(m_tray->signalsSeen.contains(QStringLiteral("NewIcon")));
        QVERIFY(!m_tray->enabled(name(), QStringLiteral("End session")));
        QVERIFY(m_tray->enabled(name(), QStringLiteral("Stop sharing")));

        {
            ViewingDevice viewer(m_viewer);
            connectDisplay(viewer);
            QTRY_COMPARE_WITH_TIMEOUT(m_tray->text(name(), "IconName"), QStringLiteral("tessal-host-watching"), kWait);
            QCOMPARE(m_tray->text(name(), "Status"), QStringLiteral("Active"));
            QCOMPARE(m_tray->toolTip(name()), QStringLiteral("Tessal Host|%1 is watching").arg(titleOf(m_viewer)));
            QVERIFY(m_tray->signalsSeen.contains(QStringLiteral("NewToolTip")));
            QVERIFY(m_tray->signalsSeen.contains(QStringLiteral("ItemsPropertiesUpdated")));
            // View only: there is no control to stop.
            QVERIFY(!m_tray->enabled(name(), QStringLiteral("Stop control")));
            QVERIFY(m_tray->enabled(name(), QStringLiteral("End session")));

            m_tray->click(name(), QStringLiteral("End session"));
            QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);
            // The status text tells an end asked for at the host from a connection that was merely
            // lost.
            QVERIFY(m_secure->status().startsWith(QStringLiteral("Session ended on this computer")));
            // Ending the session leaves sharing on, so the look goes back to the one from before
            // the device came, and the next device can connect without sharing being started
            // again.
            QTRY_COMPARE_WITH_TIMEOUT(m_tray->text(name(), "IconName"), QStringLiteral("tessal-host-sharing"), kWait);
            QCOMPARE(m_tray->toolTip(name()), QStringLiteral("Tessal Host|Ready to connect"));
        }

        ViewingDevice controller(m_controller);
        connectDisplay(controller);
        // Control is allowed some time after the connection stands, so the host's own state is
        // awaited first; a failure then shows whether the host or the icon was late.
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), RemoteControlStatus::allowed, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_tray->text(name(), "Status"), QStringLiteral("NeedsAttention"), kWait);
        QCOMPARE(m_tray->text(name(), "IconName"), QStringLiteral("tessal-host-control"));
        QCOMPARE(m_tray->text(name(), "AttentionIconName"), QStringLiteral("tessal-host-control"));
        QCOMPARE(m_tray->toolTip(name()), QStringLiteral("Tessal Host|%1 has control").arg(titleOf(m_controller)));
        QVERIFY(m_tray->signalsSeen.contains(QStringLiteral("NewStatus NeedsAttention")));

        m_tray->click(name(), QStringLiteral("Stop control"));
        // Stopping control only pauses it. The session goes on, so the icon falls back to watching
        // instead of sharing, and the device is told that it is paused.
        QTRY_VERIFY_WITH_TIMEOUT(m_host->controlPaused(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_tray->text(name(), "Status"), QStringLiteral("Active"), kWait);
        QCOMPARE(m_tray->text(name(), "IconName"), QStringLiteral("tessal-host-watching"));
        QTRY_COMPARE_WITH_TIMEOUT(controller.controlStates().last(), RemoteControlStatus::paused, kWait);
        QVERIFY(!m_tray->enabled(name(), QStringLiteral("Stop control")));

        m_tray->click(name(), QStringLiteral("End session"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->connected(), kWait);

        m_tray->click(name(), QStringLiteral("Stop sharing"));
        // Listening has gone on through both ended sessions; only this entry stops it.
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->listening(), kWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_tray->text(name(), "Status"), QStringLiteral("Passive"), kWait);
        QVERIFY(!m_tray->enabled(name(), QStringLiteral("Stop sharing")));
    }

    // What a tray sends is outside input: only an enabled entry on show is carried out.
    void menuEventsAreChecked_data()
    {
        // `accepted` is whether the call gets a reply instead of an error; `chosen` is what the
        // entry handler must have been given, as places in the list. The two are separate because
        // an event can be answered properly and still do nothing.
        QTest::addColumn<qint32>("id");
        QTest::addColumn<QString>("eventId");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QList<int>>("chosen");
        QTest::newRow("click on an enabled entry") << 1 << "clicked" << true << QList<int>{0};
        // An entry may be disabled while the tray still shows it as enabled, so a late click is
        // answered normally and ignored.
        QTest::newRow("click on a disabled entry") << 2 << "clicked" << true << QList<int>{};
        QTest::newRow("hover") << 1 << "hovered" << true << QList<int>{};
        QTest::newRow("the menu opened") << 0 << "opened" << true << QList<int>{};
        // With two entries the ids run from 0 to 2, which makes 3 the first that does not exist.
        QTest::newRow("an id past the entries") << 3 << "clicked" << false << QList<int>{};
        QTest::newRow("a negative id") << -1 << "clicked" << false << QList<int>{};
    }

    void menuEventsAreChecked()
    {
        QFETCH(qint32, id);
        QFETCH(QString, eventId);
        QFETCH(bool, accepted);
        QFETCH(QList<int>, chosen);
        openItem(menuLook(true));
        QList<int> seen;
        m_item->setEntryHandler([&seen](int entry) { seen.append(entry); });

        QCOMPARE(m_tray->event(name(), id, eventId.toUtf8().constData()).ok(), accepted);
        // A click is carried out from the event loop; a second, known event's reply comes after it.
        QVERIFY(m_tray->event(name(), 0, "closed").ok());
        // Some rows expect no choice at all, so the handler cannot be waited for; the fixed time
        // also lets a second, unwanted choice show itself.
        QTest::qWait(50);
        QCOMPARE(seen, chosen);
    }

    void unknownRequestsAreRefused()
    {
        openItem(menuLook(false));
        const auto menuCall = [this](const char* method, GVariant* parameters, const char* replyType) {
            return m_tray->call(name(), StatusNotifierItem::kMenuPath, TestTray::kMenuInterface, method, parameters,
                                G_VARIANT_TYPE(replyType));
        };
        // Made anew for each call: g_variant_new takes over the floating reference it is given, so
        // one shared value would be used up by the first call.
        const auto noNames = [] { return g_variant_new_strv(nullptr, 0); };
        // The same request with id 1 and id 2 differs only in whether the entry exists, so the
        // refusal of the second is due to the id and not to the form of the call.
        QVERIFY(menuCall("GetLayout", g_variant_new("(ii@as)", 1, -1, noNames()), "(u(ia{sv}av))").ok());
        QVERIFY(!menuCall("GetLayout", g_variant_new("(ii@as)", 2, -1, noNames()), "(u(ia{sv}av))").ok());
        // Each half is wrong once: here a real entry with a property that is not offered, below a
        // usual property of an entry that does not exist.
        QVERIFY(!menuCall("GetProperty", g_variant_new("(is)", 1, "icon-data"), "(v)").ok());
        QVERIFY(!menuCall("GetProperty", g_variant_new("(is)", 9, "label"), "(v)").ok());
        QVERIFY(!menuCall("AboutToShow", g_variant_new("(i)", 9), "(b)").ok());
        // Arguments of the wrong type never reach the item.
        QVERIFY(!menuCall("Event", g_variant_new("(ssvu)", "1", "clicked", g_variant_new_int32(0), 0u), "()").ok());

        // Ids no entry has are left out of an answer; more than a tray could mean is refused.
        QList<qint32> ids{1, 5, -3};
        SessionBus::Reply some = menuCall(
            "GetGroupProperties",
            g_variant_new("(@ai@as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.constData(), ids.size(), sizeof(qint32)),
                          noNames()),
            "(a(ia{sv}))");
        QVERIFY(some.ok());
        GVariant* found = g_variant_get_child_value(some.value().get(), 0);
        const GVariantHandle ownedFound(found);
        // Of 1, 5 and -3 only 1 is an entry, so one answer remains and the call as a whole still
        // succeeds.
        QCOMPARE(g_variant_n_children(found), gsize(1));
        // Each of the 65 ids is the valid 1, so only the length of the list can be the reason for
        // the refusal.
        const QList<qint32> many(65, 1);
        QVERIFY(!menuCall("GetGroupProperties",
                          g_variant_new("(@ai@as)",
                                        g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, many.constData(), many.size(),
                                                                  sizeof(qint32)),
                                        noNames()),
                          "(a(ia{sv}))")
                     .ok());
        QVERIFY(!m_tray->property(name(), "NoSuchProperty"));
    }

    // IconPixmap is ARGB32 in network byte order, whatever this machine's order is.
    void pixmapsAreArgbInNetworkOrder()
    {
        const auto images = [](const QString&) {
            QImage image(2, 1, QImage::Format_ARGB32);
            // Four different values show any swapped byte. qRgba takes red, green, blue, alpha, so
            // 11 22 33 with alpha 44 must travel as 44 11 22 33, and the opaque red beside it as
            // ff ff 00 00.
            image.setPixel(0, 0, qRgba(0x11, 0x22, 0x33, 0x44));
            image.setPixel(1, 0, qRgba(0xff, 0x00, 0x00, 0xff));
            return QList<QImage>{image, QImage(1000, 1000, QImage::Format_ARGB32)};
        };
        StatusIndicatorLook look;
        look.iconName = QStringLiteral("any");
        openItem(look, images);
        const GVariantHandle pixmaps = m_tray->property(name(), "IconPixmap");
        QVERIFY(pixmaps);
        // The one larger than any tray wants is left out.
        QCOMPARE(g_variant_n_children(pixmaps.get()), gsize(1));
        qint32 width = 0;
        qint32 height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
        const GVariantHandle ownedBytes(bytes);
        gsize size = 0;
        // The data belongs to the array and is valid while ownedBytes holds it. The size is
        // counted in elements of one byte: two pixels give 8.
        const auto* data = static_cast<const uchar*>(g_variant_get_fixed_array(bytes, &size, 1));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)),
                 QByteArray::fromHex("44112233ffff0000"));
        QCOMPARE(width, 2);
        QCOMPARE(height, 1);
    }

    // Each change is told once, by the signal for what changed; the same look again tells nothing.
    void changesAreSignalled()
    {
        StatusIndicatorLook look = menuLook(false);
        openItem(look);
        // The signals of the first look have to be in before the list is cleared, or they would
        // arrive among those counted below.
        QTRY_VERIFY_WITH_TIMEOUT(m_tray->signalsSeen.contains(QStringLiteral("LayoutUpdated")), kWait);
        m_tray->signalsSeen.clear();

        // Step by step: the unchanged look gives nothing, `enabled` gives ItemsPropertiesUpdated,
        // its repetition nothing, the new label LayoutUpdated, the status NewStatus, the text
        // NewToolTip, and the icon name both NewIcon and NewAttentionIcon.
        m_item->show(look);
        look.menu[0].enabled = false;
        m_item->show(look);
        m_item->show(look);
        look.menu[0].label = QStringLiteral("Two");
        m_item->show(look);
        look.status = StatusIndicatorLook::Status::active;
        m_item->show(look);
        look.toolTipText = QStringLiteral("Ready to connect");
        m_item->show(look);
        look.iconName = QStringLiteral("tessal-host-sharing");
        m_item->show(look);
        // One connection's signals arrive in the order they were sent.
        QTRY_VERIFY_WITH_TIMEOUT(m_tray->signalsSeen.contains(QStringLiteral("NewAttentionIcon")), kWait);
        // The whole list is compared, so a signal sent twice or for an unchanged look fails the
        // case just as a missing one does.
        QCOMPARE(m_tray->signalsSeen,
                 (QStringList{QStringLiteral("ItemsPropertiesUpdated"), QStringLiteral("LayoutUpdated"),
                              QStringLiteral("NewStatus Active"), QStringLiteral("NewToolTip"), QStringLiteral("NewIcon"),
                              QStringLiteral("NewAttentionIcon")}));
        // Signals only say that something changed; reading the menu again shows that the item also
        // answers with the last look.
        const QList<MenuLine> lines = m_tray->menu(name());
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().label, QStringLiteral("Two"));
        QVERIFY(!lines.first().enabled);
    }
};

// An event loop without a GUI is enough, since the icon is read over the bus and QImage works
// without a GUI application.
QTEST_GUILESS_MAIN(TrayIconTest)
#include "tst_TrayIcon.moc"
