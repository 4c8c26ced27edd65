// The screens of a portal's Start response, as a table of what portals send.
#include "platform/linux/ConnectorDisplayID.h"
#include "platform/linux/portal/PortalStreams.h"

#include <QTest>

namespace {

// One stream as a row describes it; streamsOf turns it into what the portal would send. An absent
// property differs from a zero one, hence the optionals.
struct StreamSpec {
    quint32 node;
    // Left out of the stream's properties when empty.
    std::optional<QPoint> position;
    // Without a size a stream is skipped, while a missing position only means the origin.
    std::optional<QSize> size;
};

// Builds an array of node and property dictionary pairs. The caller owns the returned reference
// and has to release it.
GVariant* streamsOf(const QList<StreamSpec>& specs)
{
    GVariantBuilder streams;
    // Naming the array's type up front lets an empty list of specs still end as a correctly typed
    // empty array.
    g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
    for (const StreamSpec& spec : specs) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        if (spec.position)
            g_variant_builder_add(&properties, "{sv}", "position",
                                  g_variant_new("(ii)", spec.position->x(), spec.position->y()));
        if (spec.size)
            g_variant_builder_add(&properties, "{sv}", "size",
                                  g_variant_new("(ii)", spec.size->width(), spec.size->height()));
        g_variant_builder_add(&properties, "{sv}", "source_type", g_variant_new_uint32(1));
        // Adding the pair also ends the properties builder, so it needs no end or clear of its
        // own.
        g_variant_builder_add(&streams, "(ua{sv})", spec.node, &properties);
    }
    // The builder hands out a floating reference; sinking it makes it the caller's own.
    return g_variant_ref_sink(g_variant_builder_end(&streams));
}

// The identifier is expected to follow the position, not the node number: a stream at x 1920, y 0
// hashes the text "1920,0".
quint32 idAt(int x, int y)
{
    return connectorDisplayID(QStringLiteral("%1,%2").arg(x).arg(y));
}

} // namespace

Q_DECLARE_METATYPE(QList<StreamSpec>)
Q_DECLARE_METATYPE(QList<PortalStream>)

class TestPortalStreams : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsTheStreams_data()
    {
        QTest::addColumn<QList<StreamSpec>>("sent");
        QTest::addColumn<QList<PortalStream>>("read");
        QTest::newRow("one monitor") << QList<StreamSpec>{{57, QPoint(0, 0), QSize(1280, 720)}}
                                     << QList<PortalStream>{{57, QRect(0, 0, 1280, 720), idAt(0, 0)}};
        // Gives the same identifier as a stream sent with position 0,0.
        QTest::newRow("no position is the origin")
            << QList<StreamSpec>{{40, std::nullopt, QSize(640, 480)}}
            << QList<PortalStream>{{40, QRect(0, 0, 640, 480), idAt(0, 0)}};
        QTest::newRow("two monitors side by side")
            << QList<StreamSpec>{{41, QPoint(0, 0), QSize(1920, 1080)}, {42, QPoint(1920, 0), QSize(1280, 1024)}}
            << QList<PortalStream>{{41, QRect(0, 0, 1920, 1080), idAt(0, 0)},
                                   {42, QRect(1920, 0, 1280, 1024), idAt(1920, 0)}};
        // Stream 43 is dropped without failing the start, and 44 keeps its negative x, as a
        // monitor left of the origin has.
        QTest::newRow("a stream without a size is left out")
            << QList<StreamSpec>{{43, QPoint(0, 0), std::nullopt}, {44, QPoint(-1280, 0), QSize(1280, 720)}}
            << QList<PortalStream>{{44, QRect(-1280, 0, 1280, 720), idAt(-1280, 0)}};
    }

    void readsTheStreams()
    {
        QFETCH(QList<StreamSpec>, sent);
        QFETCH(QList<PortalStream>, read);
        GVariant* streams = streamsOf(sent);
        const auto parsed = portalStreamsFrom(streams);
        // Released before the result is looked at, so the parsed streams must not point into the
        // variant, and a failing check cannot leak it.
        g_variant_unref(streams);
        QVERIFY(parsed.ok());
        QCOMPARE(parsed.value(), read);
    }

    // Where no screen can be captured the start fails with one text.
    void nothingUsableIsAnError_data()
    {
        QTest::addColumn<QList<StreamSpec>>("sent");
        QTest::newRow("no streams") << QList<StreamSpec>{};
        QTest::newRow("only unsized") << QList<StreamSpec>{{45, QPoint(0, 0), std::nullopt}};
        // This stream has a size, but one pixel of width is too little; with it dropped nothing is
        // left, which makes the start fail.
        QTest::newRow("a size too small to encode") << QList<StreamSpec>{{46, QPoint(0, 0), QSize(1, 480)}};
    }

    void nothingUsableIsAnError()
    {
        QFETCH(QList<StreamSpec>, sent);
        GVariant* streams = streamsOf(sent);
        const auto parsed = portalStreamsFrom(streams);
        g_variant_unref(streams);
        QVERIFY(!parsed.ok());
        QCOMPARE(parsed.error().description(), QStringLiteral("The desktop portal shared no screen."));
    }

    // The type has to be checked before the value is read as an array, and null before its type is
    // asked for. Only the failure is required here, not its wording.
    void aValueOfAnotherTypeIsAnError()
    {
        GVariant* wrong = g_variant_ref_sink(g_variant_new_string("streams"));
        const auto parsed = portalStreamsFrom(wrong);
        g_variant_unref(wrong);
        QVERIFY(!parsed.ok());
        QVERIFY(!portalStreamsFrom(nullptr).ok());
    }
};

QTEST_GUILESS_MAIN(TestPortalStreams)
#include "tst_PortalStreams.moc"
