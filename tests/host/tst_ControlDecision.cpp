// The remote-control decision as a table: which status wins when several
// things are missing at once.
#include "host/ControlDecision.h"

#include <QTest>

#include <functional>

// Checks two mappings through QTest tables: a set of facts to a control status, and a status plus
// desktop backend to the sentence shown for it. The decision rows start from a state in which
// control is allowed and change one to three facts. Rows that change one fact fix its status; rows
// that change several fix which status wins. Together they give the order disconnected, view only,
// paused, permission missing, preparing, allowed. The metatype declarations let these types travel
// through the data columns, which QTest stores by metatype.
Q_DECLARE_METATYPE(RemoteControlStatus)
Q_DECLARE_METATYPE(ControlFacts)
Q_DECLARE_METATYPE(DesktopBackend)

namespace {

// Everything ready for a device approved for control.
ControlFacts ready()
{
    ControlFacts facts;
    // An optional: the rows that call reset() on it stand for a device without an approval.
    facts.access = DeviceAccess::viewAndControl;
    facts.connected = true;
    facts.displayPurpose = true;
    facts.mediaConnected = true;
    facts.captureRunning = true;
    facts.inputBlocked = false;
    facts.displayActive = true;
    facts.paused = false;
    return facts;
}

// Applies the change to a fresh ready() value, so nothing a row alters can reach the next row.
ControlFacts with(std::function<void(ControlFacts&)> change)
{
    ControlFacts facts = ready();
    change(facts);
    return facts;
}

} // namespace

class ControlDecisionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decision_data()
    {
        QTest::addColumn<ControlFacts>("facts");
        QTest::addColumn<RemoteControlStatus>("expected");

        using S = RemoteControlStatus;
        QTest::newRow("everything ready") << ready() << S::allowed;
        QTest::newRow("not connected") << with([](auto& f) { f.connected = false; }) << S::disconnected;
        // The connection is up here, but for another purpose, and for remote control that counts
        // as no connection.
        QTest::newRow("directory session") << with([](auto& f) { f.displayPurpose = false; }) << S::disconnected;
        // Without an approval alone the answer is viewOnly, as the next row shows, so disconnected
        // here proves that the connection is considered first.
        QTest::newRow("not connected beats no approval")
            << with([](auto& f) { f.connected = false; f.access.reset(); }) << S::disconnected;
        QTest::newRow("no approval") << with([](auto& f) { f.access.reset(); }) << S::viewOnly;
        QTest::newRow("view only") << with([](auto& f) { f.access = DeviceAccess::viewOnly; }) << S::viewOnly;
        // Pause alone gives paused and blocked input alone gives permissionsRequired; a device
        // that may not control hears about neither.
        QTest::newRow("view only beats pause and missing permission")
            << with([](auto& f) { f.access = DeviceAccess::viewOnly; f.paused = true; f.inputBlocked = true; })
            << S::viewOnly;
        QTest::newRow("paused") << with([](auto& f) { f.paused = true; }) << S::paused;
        QTest::newRow("pause beats missing permission")
            << with([](auto& f) { f.paused = true; f.inputBlocked = true; }) << S::paused;
        QTest::newRow("input blocked") << with([](auto& f) { f.inputBlocked = true; }) << S::permissionsRequired;
        // Two different answers compete here: captureRunning alone would give preparing,
        // inputBlocked alone gives permissionsRequired.
        QTest::newRow("missing permission beats capture not running")
            << with([](auto& f) { f.inputBlocked = true; f.captureRunning = false; }) << S::permissionsRequired;
        // Capture, video and display share one answer, so their order among themselves cannot be
        // seen and has no row.
        QTest::newRow("capture not running") << with([](auto& f) { f.captureRunning = false; }) << S::preparing;
        QTest::newRow("video not connected") << with([](auto& f) { f.mediaConnected = false; }) << S::preparing;
        QTest::newRow("display gone") << with([](auto& f) { f.displayActive = false; }) << S::preparing;
    }

    void decision()
    {
        QFETCH(ControlFacts, facts);
        QFETCH(RemoteControlStatus, expected);
        QCOMPARE(decideControlStatus(facts), expected);
    }

    void texts_data()
    {
        QTest::addColumn<RemoteControlStatus>("status");
        QTest::addColumn<DesktopBackend>("desktop");
        QTest::addColumn<QString>("text");
        using S = RemoteControlStatus;
        constexpr DesktopBackend x11 = DesktopBackend::x11;
        constexpr DesktopBackend gnome = DesktopBackend::gnomeWayland;
        QTest::newRow("allowed") << S::allowed << x11 << QStringLiteral("Control ready");
        // The backend changes the wording for a missing permission; this row shows that the text
        // for allowed stays the same on both.
        QTest::newRow("allowed on GNOME") << S::allowed << gnome << QStringLiteral("Control ready");
        QTest::newRow("viewOnly") << S::viewOnly << x11
                                  << QStringLiteral("View only · Allow control for this device in Tessal Host.");
        QTest::newRow("paused") << S::paused << x11 << QStringLiteral("Control paused on your computer.");
        QTest::newRow("permissionsRequired")
            << S::permissionsRequired << x11
            << QStringLiteral("Allow input for Tessal Host on your computer. On Linux, the X server must offer the XTest "
                              "extension; on Windows, check desktop access.");
        // Same status as the row before, but the hint names what GNOME has to offer instead of the
        // X server extension.
        QTest::newRow("permissionsRequired on GNOME")
            << S::permissionsRequired << gnome
            << QStringLiteral("Allow input for Tessal Host on your computer. On GNOME, the desktop must offer its "
                              "remote desktop service; on Windows, check desktop access.");
        QTest::newRow("preparing") << S::preparing << x11 << QStringLiteral("Preparing remote control…");
        QTest::newRow("disconnected") << S::disconnected << x11 << QStringLiteral("Remote control is disconnected.");
    }

    void texts()
    {
        QFETCH(RemoteControlStatus, status);
        QFETCH(DesktopBackend, desktop);
        QFETCH(QString, text);
        QCOMPARE(controlStatusText(status, desktop), text);
    }
};

QTEST_GUILESS_MAIN(ControlDecisionTest)
#include "tst_ControlDecision.moc"
