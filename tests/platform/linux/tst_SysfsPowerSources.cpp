/*
 * Checks how a Linux power-supply folder is read into the computer's battery. writeSupply() builds
 * a fake folder of attribute files, SysfsPowerSources lists one description per supply, and
 * readComputerBattery() reduces that list to one battery or none. Tests look at the list itself
 * where a missing, mains or unreadable supply matters, and otherwise at the final battery. Each
 * test works in its own temporary folder, so they share no files and can run in any order.
 */
#include "platform/linux/SysfsPowerSources.h"
#include "tailnet/ComputerBattery.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>


using Attributes = QMap<QString, QByteArray>;
// The alias is needed here: the comma in QMap<QString, QByteArray> would split the type into two
// macro arguments.
Q_DECLARE_METATYPE(Attributes)

namespace {

// Writes a fake power-supply folder: name -> attribute files.
void writeSupply(const QString& root, const QString& name, const Attributes& attributes)
{
    // mkpath() also creates missing parents, which the symlink test relies on for its "devices"
    // folder.
    QDir(root).mkpath(name);
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        QFile file(root + u'/' + name + u'/' + it.key());
        // A failed QVERIFY returns from this helper only: the test is marked as failed, but its
        // remaining lines still run.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Attribute files in sysfs end with a newline, so the reader has to cope with "Battery\n"
        // and "3000\n".
        file.write(it.value() + '\n');
    }
}

// A fixed time, so that a whole ComputerBattery, its time included, can be compared exactly.
const PointInTime kNow = PointInTime::fromSecondsSinceReferenceDate(1000.0);

} // namespace

class SysfsPowerSourcesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void missingFolderGivesNoInformation()
    {
        QTemporaryDir dir;
        const SysfsPowerSources sources(dir.filePath(QStringLiteral("absent")));
        // A folder that does not exist gives no list at all, which differs from a list without
        // batteries.
        QCOMPARE(sources.sources(), std::nullopt);
        QCOMPARE(readComputerBattery(sources, kNow), std::nullopt);
    }

    void desktopWithMainsOnly()
    {
        QTemporaryDir dir;
        writeSupply(dir.path(), QStringLiteral("AC"), {{QStringLiteral("type"), "Mains"}, {QStringLiteral("online"), "1"}});
        const SysfsPowerSources sources(dir.path());
        const auto list = sources.sources();
        QVERIFY(list);
        QCOMPARE(list->size(), 1);
        // The description uses the key "Type" with a capital, while the file is named "type".
        QCOMPARE(list->first().toMap().value(QStringLiteral("Type")).toString(), QStringLiteral("Mains"));
        QCOMPARE(readComputerBattery(sources, kNow), std::nullopt);
    }

    void laptopBatteryByEnergy()
    {
        QTemporaryDir dir;
        writeSupply(dir.path(), QStringLiteral("AC"), {{QStringLiteral("type"), "Mains"}});
        // Energy gives 12500000 / 50000000 = 25 percent and charge 1 / 1 = 100 percent, so the
        // expected 25 shows that energy is preferred when both are there.
        writeSupply(dir.path(), QStringLiteral("BAT0"),
                    {{QStringLiteral("type"), "Battery"}, {QStringLiteral("scope"), "System"}, {QStringLiteral("present"), "1"},
                     {QStringLiteral("energy_now"), "12500000"}, {QStringLiteral("energy_full"), "50000000"},
                     {QStringLiteral("charge_now"), "1"}, {QStringLiteral("charge_full"), "1"},
                     {QStringLiteral("status"), "Charging"}});
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(readComputerBattery(SysfsPowerSources(dir.path()), kNow), (std::optional<ComputerBattery>(ComputerBattery{25, true, kNow})));
    }

    // Each row: attributes of BAT0 and the battery it should read as.
    void batteryAttributes_data()
    {
        QTest::addColumn<Attributes>("attributes");
        QTest::addColumn<qint64>("percentage"); // -1: no battery
        QTest::addColumn<bool>("charging");

        // The starting point for the rows: 3000 / 4000 = 75 percent, discharging, with no scope or
        // present file.
        const Attributes base{{QStringLiteral("type"), "Battery"}, {QStringLiteral("charge_now"), "3000"},
                               {QStringLiteral("charge_full"), "4000"}, {QStringLiteral("status"), "Discharging"}};
        // The map is taken by value, so a row changes its own copy and base stays as it is.
        // Inserting an existing key replaces its value.
        const auto with = [](Attributes map, const QString& key, const char* value) {
            map.insert(key, QByteArray(value));
            return map;
        };
        const auto without = [](Attributes map, const QString& key) {
            map.remove(key);
            return map;
        };
        QTest::newRow("charge, no present file means present") << base << qint64(75) << false;
        QTest::newRow("not present") << with(base, QStringLiteral("present"), "0") << qint64(-1) << false;
        QTest::newRow("full is not charging") << with(base, QStringLiteral("status"), "Full") << qint64(75) << false;
        QTest::newRow("charging") << with(base, QStringLiteral("status"), "Charging") << qint64(75) << true;
        QTest::newRow("device scope (a mouse)") << with(base, QStringLiteral("scope"), "Device") << qint64(-1) << false;
        // The capacity file counts once the charge pair is gone; its 64 is already a percentage.
        QTest::newRow("capacity percent only")
            << with(without(without(base, QStringLiteral("charge_now")), QStringLiteral("charge_full")), QStringLiteral("capacity"), "64")
            << qint64(64) << false;
        QTest::newRow("no capacity at all")
            << without(without(base, QStringLiteral("charge_now")), QStringLiteral("charge_full")) << qint64(-1) << false;
        // A number that cannot be read means no battery, not one at 0 percent.
        QTest::newRow("garbage capacity") << with(base, QStringLiteral("charge_now"), "lots") << qint64(-1) << false;
        // 4400 / 4000 would be 110 percent, so the result is held at 100.
        QTest::newRow("charge a little above full") << with(base, QStringLiteral("charge_now"), "4400") << qint64(100) << false;
        // 50300000 / 50000000 is 100.6 percent, held at 100. The charge files from base are still
        // there and would have given 75.
        QTest::newRow("energy a little above full")
            << with(with(base, QStringLiteral("energy_now"), "50300000"), QStringLiteral("energy_full"), "50000000")
            << qint64(100) << false;
        QTest::newRow("charge exactly full") << with(base, QStringLiteral("charge_now"), "4000") << qint64(100) << false;
        QTest::newRow("UPS") << with(base, QStringLiteral("type"), "UPS") << qint64(-1) << false;
    }

    void batteryAttributes()
    {
        QFETCH(Attributes, attributes);
        QFETCH(qint64, percentage);
        QFETCH(bool, charging);
        QTemporaryDir dir;
        writeSupply(dir.path(), QStringLiteral("BAT0"), attributes);
        const auto battery = readComputerBattery(SysfsPowerSources(dir.path()), kNow);
        // Without a battery there is no charging state to compare, so that column is ignored in
        // the -1 rows.
        if (percentage < 0) {
            QCOMPARE(battery, std::nullopt);
        } else {
            QVERIFY(battery);
            QCOMPARE(battery->percentage, percentage);
            QCOMPARE(battery->isCharging, charging);
        }
    }

    void sourcesInNameOrderThroughSymlinks()
    {
        // The real folder holds symlinks into /sys/devices.
        QTemporaryDir dir;
        // QFile::link() does not create folders, so the one that will hold the links has to exist
        // first.
        QDir(dir.path()).mkpath(QStringLiteral("class"));
        // BAT1 is written and linked before BAT0, so the 90 percent expected below comes from
        // sorting by name, not from the order of creation.
        writeSupply(dir.path() + QStringLiteral("/devices"), QStringLiteral("BAT1"),
                    {{QStringLiteral("type"), "Battery"}, {QStringLiteral("capacity"), "10"}});
        writeSupply(dir.path() + QStringLiteral("/devices"), QStringLiteral("BAT0"),
                    {{QStringLiteral("type"), "Battery"}, {QStringLiteral("capacity"), "90"}});
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/devices/BAT1"), dir.path() + QStringLiteral("/class/BAT1")));
        QVERIFY(QFile::link(dir.path() + QStringLiteral("/devices/BAT0"), dir.path() + QStringLiteral("/class/BAT0")));
        const auto battery = readComputerBattery(SysfsPowerSources(dir.path() + QStringLiteral("/class")), kNow);
        QVERIFY(battery);
        QCOMPARE(battery->percentage, qint64(90));
    }

    // A supply without a readable type keeps its place in the list as an invalid value. The list
    // has one entry, unlike the missing folder, which gives no list.
    void unreadableTypeIsNoDescription()
    {
        QTemporaryDir dir;
        QDir(dir.path()).mkpath(QStringLiteral("odd"));
        const auto list = SysfsPowerSources(dir.path()).sources();
        QVERIFY(list);
        QCOMPARE(list->size(), 1);
        QVERIFY(!list->first().isValid());
    }
};

QTEST_GUILESS_MAIN(SysfsPowerSourcesTest)
#include "tst_SysfsPowerSources.moc"
