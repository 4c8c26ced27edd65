/*
 * Checks readComputerBattery against a table of power-source descriptions. Qt Test runs read once
 * for each row of read_data, handing the row's list over through FakePowerSources together with
 * the fixed time kNow. Rejected rows expect an empty optional, accepted ones a percentage, a
 * charging flag and that same time.
 */
#include "tailnet/ComputerBattery.h"

#include "platform/PowerSources.h"

#include <QTest>

// Qt Test stores table columns as QVariant, so addColumn and QFETCH need both types registered.
Q_DECLARE_METATYPE(std::optional<QVariantList>)
Q_DECLARE_METATYPE(std::optional<ComputerBattery>)

namespace {

class FakePowerSources final : public PowerSources {
public:
    explicit FakePowerSources(std::optional<QVariantList> sources) : m_sources(std::move(sources)) {}
    std::optional<QVariantList> sources() const override { return m_sources; }

private:
    std::optional<QVariantList> m_sources;
};

const PointInTime kNow = PointInTime::fromSecondsSinceReferenceDate(800'000'000.5);

// Takes variants so that rows can put text, a double or a bool where a capacity belongs. It sets
// no "Is Charging" key.
QVariantMap internalBattery(QVariant current, QVariant maximum)
{
    return QVariantMap{
        {QStringLiteral("Type"), QStringLiteral("InternalBattery")},
        {QStringLiteral("Is Present"), true},
        {QStringLiteral("Current Capacity"), current},
        {QStringLiteral("Max Capacity"), maximum},
    };
}

// Works on a copy of the map, so the shared base in read_data is the same for every row.
QVariantMap with(QVariantMap map, const QString& key, QVariant value)
{
    map.insert(key, value);
    return map;
}

QVariantMap without(QVariantMap map, const QString& key)
{
    map.remove(key);
    return map;
}

std::optional<ComputerBattery> charge(qint64 percentage, bool isCharging = false)
{
    return ComputerBattery{percentage, isCharging, kNow};
}

} // namespace

class ComputerBatteryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void read_data()
    {
        QTest::addColumn<std::optional<QVariantList>>("sources");
        QTest::addColumn<std::optional<ComputerBattery>>("expected");

        // Wraps one description as the whole list.
        const auto one = [](QVariant source) { return std::optional<QVariantList>(QVariantList{source}); };
        const QVariantMap half = internalBattery(50, 100);
        const std::optional<ComputerBattery> none;

        QTest::newRow("no information") << std::optional<QVariantList>() << none;
        QTest::newRow("empty list") << std::optional<QVariantList>(QVariantList{}) << none;
        QTest::newRow("1 of 3") << one(internalBattery(1, 3)) << charge(33);
        // 1 of 8 is 12.5 %, which has to become 13, while 1 of 3 (33.3) goes down to 33 and 2 of 3
        // (66.7) up to 67.
        QTest::newRow("1 of 8 rounds half up") << one(internalBattery(1, 8)) << charge(13);
        QTest::newRow("2 of 3") << one(internalBattery(2, 3)) << charge(67);
        QTest::newRow("0 of 100") << one(internalBattery(0, 100)) << charge(0);
        QTest::newRow("full") << one(internalBattery(5000, 5000)) << charge(100);
        // 3 << 40 does not fit in 32 bits, so this row fails if a capacity is narrowed on the way.
        QTest::newRow("64-bit capacities") << one(internalBattery(qint64(3) << 40, qint64(4) << 40)) << charge(75);
        // A charge above the maximum is rejected, not cut to 100.
        QTest::newRow("120 of 100") << one(internalBattery(120, 100)) << none;
        // A maximum of 0 gives no battery instead of a division by zero.
        QTest::newRow("max 0") << one(internalBattery(0, 0)) << none;
        QTest::newRow("negative current") << one(internalBattery(-1, 100)) << none;
        // QVariant could convert the text, double and bool of these three rows to numbers, but
        // only integer capacities are to count.
        QTest::newRow("capacity as text") << one(internalBattery(QStringLiteral("50"), 100)) << none;
        QTest::newRow("capacity as double") << one(internalBattery(50.0, 100)) << none;
        QTest::newRow("capacity as bool") << one(internalBattery(true, 100)) << none;
        QTest::newRow("missing max") << one(without(half, QStringLiteral("Max Capacity"))) << none;
        QTest::newRow("not present") << one(with(half, QStringLiteral("Is Present"), false)) << none;
        // Presence has to be a real bool: neither 1 nor a missing key counts as true.
        QTest::newRow("presence as number") << one(with(half, QStringLiteral("Is Present"), 1)) << none;
        QTest::newRow("presence missing") << one(without(half, QStringLiteral("Is Present"))) << none;
        QTest::newRow("UPS") << one(with(half, QStringLiteral("Type"), QStringLiteral("UPS"))) << none;
        QTest::newRow("charging") << one(with(half, QStringLiteral("Is Charging"), true)) << charge(50, true);
        // Charging is treated more leniently than presence: a number or a missing key means false,
        // and the battery is still reported.
        QTest::newRow("charging as number") << one(with(half, QStringLiteral("Is Charging"), 1)) << charge(50, false);
        QTest::newRow("charging missing") << one(half) << charge(50, false);
        QTest::newRow("description not a map") << one(QVariant(QStringLiteral("battery"))) << none;
        QTest::newRow("no description") << one(QVariant()) << none;
        // The empty entry and the UPS are passed over, then 1 of 4 gives 25; the later 3 of 4
        // would give 75.
        QTest::newRow("first usable source wins")
            << std::optional<QVariantList>(QVariantList{QVariant(), with(half, QStringLiteral("Type"), QStringLiteral("UPS")),
                                                        internalBattery(1, 4), internalBattery(3, 4)})
            << charge(25);
    }

    void read()
    {
        QFETCH(std::optional<QVariantList>, sources);
        QFETCH(std::optional<ComputerBattery>, expected);
        // Compares whole optionals, so a battery where none is expected fails, as does the
        // reverse.
        QCOMPARE(readComputerBattery(FakePowerSources(sources), kNow), expected);
    }
};

// Runs with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(ComputerBatteryTest)
#include "tst_ComputerBattery.moc"
