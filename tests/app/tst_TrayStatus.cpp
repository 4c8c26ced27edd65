// The tray icon's decisions as a table: its status, icon, tooltip and which
// menu entries may be chosen, from sharing off to a device in control.
#include "app/TrayStatus.h"

#include <QTest>

// Feeds hand-built facts about sharing and the connected device to TrayStatus::lookFor and
// compares the whole look with the expected one. Each row of look_data() holds the inputs first
// and the expected results after them; look() turns the inputs into facts through factsFor() and
// checks them with and without the window entry. A second pair of slots asks
// TrayStatus::iconImages for the bundled drawing of each icon name. The Status type is declared to
// Qt's meta-type system so that it can be a column of the table.
Q_DECLARE_METATYPE(StatusIndicatorLook::Status)

namespace {

using Status = StatusIndicatorLook::Status;

// 64 hex digits, the same 16 four times over. The tooltips below expect just the first twelve,
// 0123456789AB, so the rows also pin how the name is shortened.
const QString kFingerprint = QStringLiteral("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");

// What the facts of a row hold besides sharing: the connected device, if any.
enum class Device { none, directory, viewOnly, preparingControl, inControl, paused };

// Leaves the window flag alone, because look() sets it for each pass.
TrayFacts factsFor(bool listening, bool ready, bool starting, Device device)
{
    TrayFacts facts;
    facts.listening = listening;
    facts.listenerReady = ready;
    facts.isStarting = starting;
    // Without a device the remaining fields keep the defaults of TrayFacts, so the rows with
    // Device::none depend on those defaults meaning that nobody is connected.
    if (device == Device::none)
        return facts;
    facts.device = kFingerprint;
    // A paused device counts as watching but gets neither control flag, which makes its facts
    // equal to those of viewOnly. That is why both rows expect the same look.
    facts.watching = device != Device::directory;
    facts.hasControl = device == Device::inControl;
    // Control can be stopped before it is held: preparingControl sets this flag while hasControl
    // stays false.
    facts.controlStoppable = device == Device::preparingControl || device == Device::inControl;
    return facts;
}

} // namespace

class TrayStatusTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void look_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("starting");
        QTest::addColumn<int>("device");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("toolTip");
        // Stop control, End session, Stop sharing.
        QTest::addColumn<QList<bool>>("enabled");

        // Fills the four input columns and returns the row, so that the caller appends status,
        // icon, tooltip and enabled entries in the order of the addColumn calls. The device
        // travels as an int, which look() casts back.
        const auto row = [](const char* name, bool listening, bool ready, bool starting,
                            Device device) -> QTestData& {
            return QTest::newRow(name) << listening << ready << starting << int(device);
        };
        row("sharing is off", false, false, false, Device::none)
            << Status::passive << "tessal-host" << "Sharing is off" << QList<bool>{false, false, false};
        // Nothing listens yet, but Stop sharing is already enabled, so a start that is still
        // waiting can be called off.
        row("waiting for the tailnet to start", false, false, true, Device::none)
            << Status::active << "tessal-host-sharing" << "Starting sharing…" << QList<bool>{false, false, true};
        // Listening without being ready gives the same look as the row above, though the starting
        // flag is false.
        row("listener starting", true, false, false, Device::none)
            << Status::active << "tessal-host-sharing" << "Starting sharing…" << QList<bool>{false, false, true};
        row("ready, nobody connected", true, true, false, Device::none)
            << Status::active << "tessal-host-sharing" << "Ready to connect" << QList<bool>{false, false, true};
        row("a view-only device watches", true, true, false, Device::viewOnly)
            << Status::active << "tessal-host-watching" << "Device 0123456789AB is watching"
            << QList<bool>{false, true, true};
        row("control on its way", true, true, false, Device::preparingControl)
            << Status::active << "tessal-host-watching" << "Device 0123456789AB is watching"
            << QList<bool>{true, true, true};
        row("a device has control", true, true, false, Device::inControl)
            << Status::needsAttention << "tessal-host-control" << "Device 0123456789AB has control"
            << QList<bool>{true, true, true};
        row("control paused", true, true, false, Device::paused)
            << Status::active << "tessal-host-watching" << "Device 0123456789AB is watching"
            << QList<bool>{false, true, true};
        // The device is connected without watching: the icon stays the one for plain sharing,
        // while the tooltip names the device and End session is enabled.
        row("a device reads the directory", true, true, false, Device::directory)
            << Status::active << "tessal-host-sharing" << "Device 0123456789AB is connected"
            << QList<bool>{false, true, true};
    }

    void look()
    {
        QFETCH(bool, listening);
        QFETCH(bool, ready);
        QFETCH(bool, starting);
        QFETCH(int, device);
        QFETCH(Status, status);
        QFETCH(QString, icon);
        QFETCH(QString, toolTip);
        QFETCH(QList<bool>, enabled);
        TrayFacts facts = factsFor(listening, ready, starting, Device(device));
        // The expected status, icon and tooltip are the same in both passes, so the window flag
        // may change nothing but the menu.
        for (const bool window : {false, true}) {
            facts.window = window;
            const StatusIndicatorLook look = TrayStatus::lookFor(facts);
            QCOMPARE(look.status, status);
            QCOMPARE(look.iconName, icon);
            QCOMPARE(look.toolTipTitle, QStringLiteral("Tessal Host"));
            QCOMPARE(look.toolTipText, toolTip);
            QList<StatusIndicatorLook::Entry> expected{{QStringLiteral("Stop control"), enabled.at(0)},
                                                       {QStringLiteral("End session"), enabled.at(1)},
                                                       {QStringLiteral("Stop sharing"), enabled.at(2)}};
            // The window opens whatever the host does.
            if (window)
                expected.prepend({QStringLiteral("Open Tessal Host"), true});
            // Compares texts, enabled flags and order together, so moving an entry in the menu
            // fails here too.
            QCOMPARE(look.menu, expected);
            // The list of actions must be as long as the menu: four with the window, three
            // without.
            QCOMPARE(TrayStatus::actions(window).size(), expected.size());
        }
    }

    // A tray that cannot find the installed icons draws these.
    void iconsForEveryStateAreBundled_data()
    {
        QTest::addColumn<QString>("icon");
        for (const QString& icon : {TrayStatus::kIdleIcon, TrayStatus::kSharingIcon, TrayStatus::kWatchingIcon,
                                    TrayStatus::kControlIcon})
            QTest::newRow(qPrintable(icon)) << icon;
    }

    void iconsForEveryStateAreBundled()
    {
        QFETCH(QString, icon);
        const QList<QImage> images = TrayStatus::iconImages(icon);
        // Ends the test on an empty list, so first() below has an image to return.
        QVERIFY(!images.isEmpty());
        for (const QImage& image : images) {
            QCOMPARE(image.width(), image.height());
            // Drawn, not blank: the middle of every icon is opaque.
            QCOMPARE(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
        }
        // The smallest size expected here, 16 pixels, has to come first in the list.
        QCOMPARE(images.first().width(), 16);
        // An unknown name yields no images instead of a substitute.
        QVERIFY(TrayStatus::iconImages(QStringLiteral("no-such-icon")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TrayStatusTest)
#include "tst_TrayStatus.moc"
