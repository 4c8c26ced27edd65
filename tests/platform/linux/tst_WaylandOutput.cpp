// What a Wayland output's description makes of it: its pixels, its place in
// the compositor's layout and the display the capture service lists.
#include "platform/linux/ConnectorDisplayID.h"
#include "platform/linux/wlroots/WaylandOutput.h"

#include <QTest>

// Registers the type with QVariant, which QTest uses to hold the cells of a data table.
Q_DECLARE_METATYPE(WaylandOutput)

namespace {

// The position (1920, 0) is off the origin on purpose: a layout that dropped it would fail the
// rows without xdg_output. When `logical` is absent, the logical fields keep their defaults.
WaylandOutput output(QSize mode, qint32 transform, qint32 scale, std::optional<QRect> logical = std::nullopt)
{
    WaylandOutput described;
    described.name = QStringLiteral("HDMI-A-1");
    described.position = QPoint(1920, 0);
    described.mode = mode;
    described.transform = transform;
    described.scale = scale;
    if (logical) {
        described.logicalPosition = logical->topLeft();
        described.logicalSize = logical->size();
    }
    return described;
}

} // namespace

class TestWaylandOutput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void geometry_data()
    {
        QTest::addColumn<WaylandOutput>("output");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QRect>("layout");
        QTest::addColumn<double>("pixelsPerPoint");
        const QSize fullHd(1920, 1080);
        QTest::newRow("plain") << output(fullHd, 0, 1) << fullHd << QRect(1920, 0, 1920, 1080) << 1.0;
        // Without a logical size, the scale divides the mode: 1920x1080 at scale 2 covers 960x540
        // points, so 1920 / 960 gives 2 pixels per point.
        QTest::newRow("integer scale, no xdg_output") << output(fullHd, 0, 2) << fullHd << QRect(1920, 0, 960, 540) << 2.0;
        // 90° and 270° (also flipped: 5 and 7) trade width and height; 180° does not.
        QTest::newRow("turned 90°") << output(fullHd, 1, 1) << QSize(1080, 1920) << QRect(1920, 0, 1080, 1920) << 1.0;
        QTest::newRow("turned 180°") << output(fullHd, 2, 1) << fullHd << QRect(1920, 0, 1920, 1080) << 1.0;
        QTest::newRow("flipped and turned 270°") << output(fullHd, 7, 1) << QSize(1080, 1920) << QRect(1920, 0, 1080, 1920)
                                                << 1.0;
        // xdg_output knows fractional scales and where the compositor put the output.
        QTest::newRow("fractional scale from xdg_output")
            << output(fullHd, 0, 2, QRect(-1280, 100, 1280, 720)) << fullHd << QRect(-1280, 100, 1280, 720) << 1.5;
        // The logical size is already turned and must not be swapped a second time.
        QTest::newRow("turned, with xdg_output")
            << output(fullHd, 3, 1, QRect(0, 0, 1080, 1920)) << QSize(1080, 1920) << QRect(0, 0, 1080, 1920) << 1.0;
    }

    void geometry()
    {
        QFETCH(WaylandOutput, output);
        QFETCH(QSize, pixels);
        QFETCH(QRect, layout);
        QFETCH(double, pixelsPerPoint);
        QCOMPARE(output.pixels(), pixels);
        QCOMPARE(output.layout(), layout);
        const CaptureDisplay display = output.captureDisplay();
        // The display is measured in points of the layout, not in pixels.
        QCOMPARE(display.width, layout.width());
        QCOMPARE(display.height, layout.height());
        // Pixels over points, not the integer scale: the fractional row has scale 2, but 1920 /
        // 1280 is 1.5.
        QCOMPARE(display.pointPixelScale, pixelsPerPoint);
        // The ID is expected from the connector name alone, so mode, turn and scale must not
        // change it.
        QCOMPARE(display.id, connectorDisplayID(QStringLiteral("HDMI-A-1")));
    }

    void namedAsTheCompositorDescribesIt_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("make");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("name");
        const QString connector = QStringLiteral("HDMI-A-1");
        QTest::newRow("description first")
            << QStringLiteral("Dell Inc. DELL U2720Q 8XK5N23 (DP-1)") << QStringLiteral("Dell Inc.")
            << QStringLiteral("DELL U2720Q") << QStringLiteral("Dell Inc. DELL U2720Q 8XK5N23 (DP-1)");
        QTest::newRow("make and model without a description")
            << QString() << QStringLiteral("Dell Inc.") << QStringLiteral("DELL U2720Q")
            << QStringLiteral("Dell Inc. DELL U2720Q");
        QTest::newRow("a blank description counts as none")
            << QStringLiteral(" \n ") << QStringLiteral("LG") << QStringLiteral("HDR 4K") << QStringLiteral("LG HDR 4K");
        QTest::newRow("an unknown make is left out")
            << QString() << QStringLiteral("Unknown") << QStringLiteral("VG27A") << QStringLiteral("VG27A");
        QTest::newRow("an unknown model is left out")
            << QString() << QStringLiteral("Samsung") << QStringLiteral("<Unknown>") << QStringLiteral("Samsung");
        QTest::newRow("neither known: the connector")
            << QString() << QStringLiteral("unknown") << QStringLiteral("") << connector;
        QTest::newRow("nothing at all: the connector") << QString() << QString() << QString() << connector;
        QTest::newRow("control characters are cleaned")
            << QStringLiteral("Evil\u202E\tname") << QString() << QString() << QStringLiteral("Evil name");
    }

    void namedAsTheCompositorDescribesIt()
    {
        QFETCH(QString, description);
        QFETCH(QString, make);
        QFETCH(QString, model);
        QFETCH(QString, name);
        WaylandOutput described = output(QSize(1920, 1080), 0, 1);
        described.description = description;
        described.make = make;
        described.model = model;
        QCOMPARE(described.displayName(), name);
        const CaptureDisplay display = described.captureDisplay();
        QCOMPARE(display.name, name);
        QCOMPARE(display.connector, QStringLiteral("HDMI-A-1"));
    }
};

// No application object is created, since nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestWaylandOutput)
#include "tst_WaylandOutput.moc"
