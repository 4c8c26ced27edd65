// The pairing code's countdown: whole seconds left, truncated, never below 0.
#include "host/PairingDisplay.h"

#include <QTest>

class PairingCountdownTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void secondsLeft_data()
    {
        QTest::addColumn<qint64>("millisecondsLeft");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");

        QTest::newRow("just made") << qint64(60'000) << 60 << QStringLiteral("Expires in 60 seconds");
        QTest::newRow("truncated, not rounded") << qint64(59'999) << 59 << QStringLiteral("Expires in 59 seconds");
        QTest::newRow("one second") << qint64(1'000) << 1 << QStringLiteral("Expires in 1 seconds");
        QTest::newRow("below one second") << qint64(400) << 0 << QStringLiteral("Expires in 0 seconds");
        // Truncation alone would turn -2'500 ms into -2, so this row depends on the clamp to 0.
        QTest::newRow("expired") << qint64(-2'500) << 0 << QStringLiteral("Expires in 0 seconds");
    }

    // The result of secondsLeft is passed on to countdownText, so a row checks the arithmetic and
    // the wording together.
    void secondsLeft()
    {
        QFETCH(qint64, millisecondsLeft);
        QFETCH(int, seconds);
        QFETCH(QString, text);
        // The 123 ms fraction matters. Adding 59'999 ms gives a time ending in 060.122 s, so
        // subtracting whole epoch seconds would yield 60, while truncating the millisecond
        // difference yields 59.
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
        const int left = PairingDisplay::secondsLeft(now.addMSecs(millisecondsLeft), now);
        QCOMPARE(left, seconds);
        QCOMPARE(PairingDisplay::countdownText(left), text);
    }
};

QTEST_APPLESS_MAIN(PairingCountdownTest)
#include "tst_PairingCountdown.moc"
