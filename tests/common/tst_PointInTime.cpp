/*
 * Tests conversion between QDateTime and a time held as seconds, fractions included, since
 * 2001-01-01 00:00 UTC.
 */
#include "common/PointInTime.h"

#include <QTest>

class PointInTimeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void referenceDateIsZero()
    {
        const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
        QCOMPARE(PointInTime::fromDateTime(reference).secondsSinceReferenceDate(), 0.0);
        QCOMPARE(PointInTime::fromSecondsSinceReferenceDate(0).toDateTime(), reference);
    }

    void beforeTheReferenceDateIsNegative()
    {
        const QDateTime unixEpoch(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);
        // From 1970 to 2001 there are 31 * 365 + 8 leap days = 11323 days, and 11323 * 86400 =
        // 978307200 seconds.
        QCOMPARE(PointInTime::fromDateTime(unixEpoch).secondsSinceReferenceDate(), -978307200.0);
    }

    void nowAgreesWithTheSystemClock()
    {
        const PointInTime viaQt = PointInTime::fromDateTime(QDateTime::currentDateTimeUtc());
        // The two clocks are read at different moments, hence a tolerance instead of equality.
        QVERIFY(std::abs(PointInTime::now().secondsSince(viaQt)) < 5.0);
    }

    void keepsFractions()
    {
        // 123.25 and 0.25 are exact in binary, so no rounding enters.
        const PointInTime time = PointInTime::fromSecondsSinceReferenceDate(123.25);
        QCOMPARE(time.addingSeconds(-0.25).secondsSinceReferenceDate(), 123.0);
        QCOMPARE(time.toDateTime().time().msec(), 250);
    }
};

QTEST_GUILESS_MAIN(PointInTimeTest)
#include "tst_PointInTime.moc"
