// The desktop's light or dark choice read for real: from the desktop portal
// of a private headless KDE Plasma (with-kwin), from GNOME's own setting
// (GSettings, in memory) where no portal answers, and within its time limit
// where the portal hangs.
#include "platform/linux/DesktopColorScheme.h"

#include "../support/DesktopTestClient.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <gio/gio.h>

#include <csignal>

using Scheme = ColorSchemePreference::Scheme;

Q_DECLARE_METATYPE(ColorSchemePreference::Scheme)

namespace {

constexpr char kGnomeSchema[] = "org.gnome.desktop.interface";

void setGnomeScheme(const char* value)
{
    GSettings* settings = g_settings_new(kGnomeSchema);
    g_settings_set_string(settings, "color-scheme", value);
    g_settings_sync();
    g_object_unref(settings);
}

} // namespace

class DesktopColorSchemeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // GNOME's settings of this test alone, never the user's.
        qputenv("GSETTINGS_BACKEND", "memory");
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kGnomeSchema, TRUE) : nullptr;
        QVERIFY2(schema, "gsettings-desktop-schemas is not installed");
        g_settings_schema_unref(schema);
    }

    // What the portal and GNOME say, and what they may say that means nothing.
    void values_data()
    {
        QTest::addColumn<quint32>("portal");
        QTest::addColumn<QByteArray>("gnome");
        QTest::addColumn<Scheme>("scheme");
        QTest::newRow("no preference") << 0u << QByteArray("default") << Scheme::noPreference;
        QTest::newRow("dark") << 1u << QByteArray("prefer-dark") << Scheme::dark;
        QTest::newRow("light") << 2u << QByteArray("prefer-light") << Scheme::light;
        QTest::newRow("unknown") << 7u << QByteArray("prefer-sepia") << Scheme::noPreference;
    }

    void values()
    {
        QFETCH(quint32, portal);
        QFETCH(QByteArray, gnome);
        QFETCH(Scheme, scheme);
        QCOMPARE(DesktopColorScheme::fromPortalValue(portal), scheme);
        QCOMPARE(DesktopColorScheme::fromGnomeValue(gnome.constData()), scheme);
    }

    // KDE's portal answers for Breeze, its light default, even where GNOME's
    // own setting says dark: the portal comes first.
    void thePortalAnswersFirst()
    {
        setGnomeScheme("prefer-dark");
        const DesktopColorScheme scheme;
        QCOMPARE(scheme.scheme(), Scheme::light);
    }

    // A portal that hangs holds the window up for at most the read's limit;
    // GNOME's setting is taken instead.
    void aHungPortalIsWaitedForAtMostItsLimit()
    {
        const qint64 pid = DesktopTest::pidFrom("TESSAL_PORTAL_PIDFILE");
        QVERIFY(pid > 0);
        setGnomeScheme("prefer-dark");
        QVERIFY(kill(pid_t(pid), SIGSTOP) == 0);
        const auto resume = qScopeGuard([pid] { kill(pid_t(pid), SIGCONT); });
        QElapsedTimer clock;
        clock.start();
        const DesktopColorScheme scheme;
        QVERIFY2(clock.elapsed() < 3 * DesktopColorScheme::kReadTimeout.count(), qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(scheme.scheme(), Scheme::dark);
    }

    // Without a portal, GNOME's setting is read and followed as it changes.
    void followsGnomesSettingWithoutAPortal()
    {
        const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        const auto restore = qScopeGuard([bus] { qputenv("DBUS_SESSION_BUS_ADDRESS", bus); });
        setGnomeScheme("prefer-dark");
        DesktopColorScheme scheme;
        QCOMPARE(scheme.scheme(), Scheme::dark);
        QList<Scheme> told;
        scheme.setChangeHandler([&told](Scheme now) { told.append(now); });
        setGnomeScheme("prefer-light");
        QTRY_COMPARE(told, QList<Scheme>{Scheme::light});
        // The same value again is no change.
        setGnomeScheme("prefer-light");
        setGnomeScheme("default");
        QTRY_COMPARE(told, (QList<Scheme>{Scheme::light, Scheme::noPreference}));
        QCOMPARE(scheme.scheme(), Scheme::noPreference);
    }
};

QTEST_GUILESS_MAIN(DesktopColorSchemeTest)
#include "tst_DesktopColorScheme.moc"
