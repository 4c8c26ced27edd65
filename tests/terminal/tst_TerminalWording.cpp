// What the terminal says instead of the window's "Refresh" and "Allow
// control": a command to type, or what the host does by itself.
#include "terminal/TerminalWording.h"

#include "common/PlatformTexts.h"
#include "host/ControlDecision.h"

#include <QTest>

class TerminalWordingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The first column is the text as the window shows it, the second what the terminal must print
    // in its place.
    void saysWhatToType_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("terminal");
        QTest::newRow("pairing code") << QStringLiteral("Refresh to create a pairing code.")
                                      << QStringLiteral("Type pair to create a pairing code.");
        QTest::newRow("not sharing") << QStringLiteral("Start sharing to create a pairing code.")
                                     << QStringLiteral("Type start to share, then pair to create a pairing code.");
        QTest::newRow("expired code") << QStringLiteral("Pairing code expired. Refresh to try again.")
                                      << QStringLiteral("Pairing code expired. Type pair to try again.");
        // The input comes from the function that words the status, not from a copy. If that
        // wording changes and the terminal's table does not follow, this row fails.
        QTest::newRow("view only") << controlStatusText(RemoteControlStatus::viewOnly, DesktopBackend::x11)
                                   << QStringLiteral("View only · Type allow-control with the device's fingerprint "
                                                     "to let it control.");
        QTest::newRow("tailnet without this computer")
            << PlatformTexts::tailnetMissingThisComputer()
            << QStringLiteral("Tailscale did not report this computer. The host asks again shortly.");
        // This sentence is written out in full here, so it has to be kept in step by hand with the
        // time-out status that the discovery tests expect.
        QTest::newRow("Tailscale silent")
            << QStringLiteral("Tailscale did not respond. Open Tailscale and try Refresh.")
            << QStringLiteral("Tailscale did not respond. Check that tailscaled runs. The host asks again shortly.");
        QTest::newRow("Tailscale's desktop part failed")
            << PlatformTexts::tailscaleGuiFailed()
            << QStringLiteral("Tailscale couldn’t provide device information. Open Tailscale and start Tessal Host "
                              "again.");
        // A text without a terminal version comes back unchanged, so any status can be passed
        // through.
        QTest::newRow("other text") << QStringLiteral("Listener ready") << QStringLiteral("Listener ready");
        // Differs from the first row only by the missing full stop and must stay as it is: a near
        // match is not enough to replace a text.
        QTest::newRow("almost a known text") << QStringLiteral("Refresh to create a pairing code")
                                             << QStringLiteral("Refresh to create a pairing code");
    }

    void saysWhatToType()
    {
        QFETCH(QString, window);
        QFETCH(QString, terminal);
        // The function is given nothing but the text, so the exact wording alone decides what
        // comes back.
        QCOMPARE(terminalWording(window), terminal);
    }
};

QTEST_GUILESS_MAIN(TerminalWordingTest)
#include "tst_TerminalWording.moc"
