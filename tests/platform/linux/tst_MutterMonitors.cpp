// mutter's DisplayConfig state read into monitors, from replies written in
// GVariant text form as mutter sends them.
#include "platform/linux/ConnectorDisplayID.h"
#include "platform/linux/gnome/MutterMonitors.h"

#include <QTest>

namespace {

// One physical monitor with two modes, the second current, shown by one
// logical monitor; the placeholders are filled per row.
QString state(const QString& logicalMonitors, quint32 layoutMode, const QString& currentConnector = QStringLiteral("Meta-0"),
              const QString& monitorProperties = QStringLiteral("@a{sv} {}"))
{
    // Passing all four texts to one arg() call fills the placeholders in a single pass, so a
    // percent sign inside a filled-in text is not taken for another placeholder. Their numbers
    // follow the argument order, not their place in the text: %4, the first monitor's properties,
    // comes before %2. HDMI-1 stays the same in each state, so rows can show it without describing
    // it.
    return QStringLiteral(
               "(uint32 1, [(('%1', 'MetaVendor', 'MetaProduct', '0x0'), "
               "[('1024x768@60', 1024, 768, 60.0, 1.0, [1.0], @a{sv} {}), "
               "('2560x1440@60', 2560, 1440, 60.0, 2.0, [1.0, 2.0], {'is-current': <true>})], %4), "
               "(('HDMI-1', 'V', 'P', 'S'), [('1920x1080@60', 1920, 1080, 60.0, 1.0, [1.0], "
               "{'is-current': <true>})], {'display-name': <'LG Electronics 27\"'>})], "
               "%2, {'layout-mode': <uint32 %3>})")
        .arg(currentConnector, logicalMonitors, QString::number(layoutMode), monitorProperties);
}

// A row that is not valid GVariant text comes back as an error with its own wording. The refusal
// test compares the exact message, so a typing mistake in a row fails there instead of passing as
// a refusal.
Result<QList<MutterMonitor>> readState(const QString& text)
{
    GError* error = nullptr;
    // No type is given, so the text has to settle its own: that is why empty arrays and
    // dictionaries in the rows carry an @ annotation.
    GVariant* value = g_variant_parse(nullptr, text.toUtf8().constData(), nullptr, nullptr, &error);
    if (!value) {
        // The message is copied before the error that owns it is freed.
        const QString message = QString::fromUtf8(error->message);
        g_error_free(error);
        return TessalError{QStringLiteral("test state does not parse: ") + message};
    }
    g_variant_ref_sink(value);
    auto monitors = mutterMonitorsFromState(value);
    g_variant_unref(value);
    return monitors;
}

// The expected identifier comes from connectorDisplayID, the function the last test pins to a
// fixed value.
MutterMonitor monitor(const QString& connector, QRectF layout, QSize pixels, double scale,
                      const QString& displayName = {})
{
    return {connectorDisplayID(connector), connector, layout, pixels, scale, displayName};
}

// Has to match the display name written for HDMI-1 in state().
const QString kLgName = QStringLiteral("LG Electronics 27\"");

} // namespace

// Needed for the test table's columns; the macro specialises a Qt template, so it stands outside
// the unnamed namespace.
Q_DECLARE_METATYPE(QList<MutterMonitor>)

class TestMutterMonitors : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsLogicalMonitors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<MutterMonitor>>("monitors");
        const QString both = QStringLiteral(
            "[(0, 0, 2.0, uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaProduct', '0x0')], @a{sv} {}), "
            "(1280, 0, 1.0, uint32 0, false, [('HDMI-1', 'V', 'P', 'S')], @a{sv} {})]");
        // At scale 2.0 the 2560x1440 mode covers 1280x720 points, so HDMI-1 starts at x 1280.
        // Taking the first listed mode, 1024x768, instead of the current one would fail here.
        QTest::newRow("logical layout: points are pixels over the scale")
            << state(both, 1)
            << QList{monitor(QStringLiteral("Meta-0"), QRectF(0, 0, 1280, 720), QSize(2560, 1440), 2.0),
                     monitor(QStringLiteral("HDMI-1"), QRectF(1280, 0, 1920, 1080), QSize(1920, 1080), 1.0, kLgName)};
        const QString physical = QStringLiteral(
            "[(0, 0, 2.0, uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaProduct', '0x0')], @a{sv} {}), "
            "(2560, 0, 1.0, uint32 0, false, [('HDMI-1', 'V', 'P', 'S')], @a{sv} {})]");
        // The scale is still reported as 2.0 but no longer divides the layout: Meta-0 is 2560
        // points wide and its neighbour starts at x 2560.
        QTest::newRow("physical layout: points are pixels")
            << state(physical, 2)
            << QList{monitor(QStringLiteral("Meta-0"), QRectF(0, 0, 2560, 1440), QSize(2560, 1440), 2.0),
                     monitor(QStringLiteral("HDMI-1"), QRectF(2560, 0, 1920, 1080), QSize(1920, 1080), 1.0, kLgName)};
        // A transform of 1 swaps the sides of the 1920x1080 mode, in the layout and in the pixel
        // size alike.
        QTest::newRow("turned by 90 degrees")
            << state(QStringLiteral("[(0, 0, 1.0, uint32 1, true, [('HDMI-1', 'V', 'P', 'S')], @a{sv} {})]"), 1)
            << QList{monitor(QStringLiteral("HDMI-1"), QRectF(0, 0, 1080, 1920), QSize(1080, 1920), 1.0, kLgName)};
        // mutter reads the display name from the monitor's EDID (GVariant text escapes here).
        const QString meta = QStringLiteral(
            "[(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaProduct', '0x0')], @a{sv} {})]");
        // In the second name the line break becomes a space and the text direction override U+202E
        // is dropped. In the third the name is a number: it is read as no name, and the monitor is
        // kept.
        const QList<std::pair<QString, QString>> named{
            {QStringLiteral("{'display-name': <'Virtual monitor'>, 'is-builtin': <false>}"), QStringLiteral("Virtual monitor")},
            {QStringLiteral("{'display-name': <'Built-in\\ndisplay\\u202e'>}"), QStringLiteral("Built-in display")},
            {QStringLiteral("{'display-name': <uint32 7>}"), QString()},
        };
        for (const auto& [properties, name] : named) {
            QTest::newRow(qPrintable(QStringLiteral("display name from ") + properties))
                << state(meta, 1, QStringLiteral("Meta-0"), properties)
                << QList{monitor(QStringLiteral("Meta-0"), QRectF(0, 0, 2560, 1440), QSize(2560, 1440), 1.0, name)};
        }
        // An empty list of logical monitors is a valid answer, not an error.
        QTest::newRow("no monitor") << state(QStringLiteral("@a(iiduba(ssss)a{sv}) []"), 1) << QList<MutterMonitor>{};
    }

    void readsLogicalMonitors()
    {
        QFETCH(QString, text);
        QFETCH(QList<MutterMonitor>, monitors);
        const auto read = readState(text);
        // The message may be evaluated even when the check passes, so error() is asked for only
        // after a failed read.
        QVERIFY2(read.ok(), qPrintable(read.ok() ? QString() : read.error().description()));
        QCOMPARE(read.value(), monitors);
    }

    // Each text parses as GVariant, so the refusal has to come from mutterMonitorsFromState.
    void refusesWhatItCannotRead_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("another shape") << QStringLiteral("(uint32 1, 'Meta-0')");
        // DP-9 is not among the physical monitors of state(), so no current mode can be found for
        // it.
        QTest::newRow("monitor without a current mode")
            << state(QStringLiteral("[(0, 0, 1.0, uint32 0, true, [('DP-9', 'V', 'P', 'S')], @a{sv} {})]"), 1);
        QTest::newRow("logical monitor showing nothing")
            << state(QStringLiteral("[(0, 0, 1.0, uint32 0, true, @a(ssss) [], @a{sv} {})]"), 1);
        // In the logical layout the pixels are divided by the scale, so zero would give no usable
        // size.
        QTest::newRow("scale of zero")
            << state(QStringLiteral("[(0, 0, 0.0, uint32 0, true, [('HDMI-1', 'V', 'P', 'S')], @a{sv} {})]"), 1);
    }

    void refusesWhatItCannotRead()
    {
        QFETCH(QString, text);
        const auto read = readState(text);
        QVERIFY(!read.ok());
        QCOMPARE(read.error().description(),
                 QStringLiteral("The desktop reported its displays in a form this host cannot read."));
    }

    // The rows above compute their identifiers with the same function and would still pass if its
    // hash changed; only the fixed value below catches that.
    void identifiersFollowTheConnector()
    {
        QCOMPARE(connectorDisplayID(QStringLiteral("Meta-0")), connectorDisplayID(QStringLiteral("Meta-0")));
        QVERIFY(connectorDisplayID(QStringLiteral("Meta-0")) != connectorDisplayID(QStringLiteral("Meta-1")));
        // FNV-1a of "a": the value may never change, or displays get new identifiers.
        QCOMPARE(connectorDisplayID(QStringLiteral("a")), 0xe40c292cu);
    }
};

QTEST_GUILESS_MAIN(TestMutterMonitors)
#include "tst_MutterMonitors.moc"
