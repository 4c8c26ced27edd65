// GNOME's input trust against a stand-in for mutter's RemoteDesktop on a
// private dbus-daemon of the test's own (no activatable services): what is
// read, when it is read again, and that a question never asks the bus.
#include "platform/linux/gnome/GnomeInputTrust.h"
#include "platform/linux/gnome/MutterBus.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int kWaitMs = 10000;

// A session bus with no services to start: nothing outlives the test.
constexpr char kBusConfig[] = "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:dir=%1</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n";

constexpr char kRemoteDesktopXml[] = "<node>"
                                     "  <interface name='org.gnome.Mutter.RemoteDesktop'>"
                                     "    <property name='SupportedDeviceTypes' type='u' access='read'/>"
                                     "  </interface>"
                                     "</node>";

// mutter's RemoteDesktop object as far as the trust reads it, served on a
// connection and thread of its own: the trust's first read waits on the
// main thread. A read can be held back to overlap it with other events.
class FakeRemoteDesktop {
public:
    explicit FakeRemoteDesktop(const QByteArray& address)
    {
        std::promise<bool> ready;
        std::future<bool> registered = ready.get_future();
        m_thread = std::thread([this, address, &ready] { serve(address, ready); });
        m_registered = registered.get();
    }

    ~FakeRemoteDesktop()
    {
        letGo();
        if (m_loop)
            g_main_context_invoke(m_context, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, m_loop);
        m_thread.join();
    }

    bool registered() const { return m_registered; }
    QByteArray uniqueName() const { return g_dbus_connection_get_unique_name(m_connection); }

    bool own() { return nameCall("RequestName", g_variant_new("(su)", MutterBus::kRemoteDesktopName, 4u)); }
    bool release() { return nameCall("ReleaseName", g_variant_new("(s)", MutterBus::kRemoteDesktopName)); }

    void hold()
    {
        const std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void letGo()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_released.notify_all();
    }

    std::atomic<quint32> deviceTypes{3};
    // Reads are answered with an error.
    std::atomic<bool> failing{false};
    std::atomic<int> reads{0};
    // Reads that have arrived and wait to be let go.
    std::atomic<int> waiting{0};

private:
    void serve(const QByteArray& address, std::promise<bool>& ready)
    {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            address.constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        guint registration = 0;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kRemoteDesktopXml, nullptr);
        if (m_connection) {
            static const GDBusInterfaceVTable vtable = {
                .method_call = nullptr,
                .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GError** error, gpointer self) { return static_cast<FakeRemoteDesktop*>(self)->read(error); },
                .set_property = nullptr,
                .padding = {},
            };
            registration = g_dbus_connection_register_object(m_connection, MutterBus::kRemoteDesktopPath,
                                                             node->interfaces[0], &vtable, this, nullptr, nullptr);
        } else {
            g_error_free(error);
        }
        m_loop = registration ? g_main_loop_new(m_context, FALSE) : nullptr;
        ready.set_value(registration != 0);
        if (m_loop) {
            g_main_loop_run(m_loop);
            g_main_loop_unref(m_loop);
            g_dbus_connection_unregister_object(m_connection, registration);
        }
        g_dbus_node_info_unref(node);
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        g_main_context_pop_thread_default(m_context);
        // What GLib still holds for the context's sources goes with it.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_unref(m_context);
    }

    GVariant* read(GError** error)
    {
        std::unique_lock lock(m_mutex);
        ++waiting;
        m_released.wait(lock, [this] { return !m_held; });
        --waiting;
        ++reads;
        if (failing) {
            g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "busy");
            return nullptr;
        }
        return g_variant_new_uint32(deviceTypes);
    }

    bool nameCall(const char* method, GVariant* parameters)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, parameters, G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, kWaitMs, nullptr, &error);
        if (!reply) {
            qWarning("%s: %s", method, error->message);
            g_error_free(error);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }

    std::thread m_thread;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    bool m_registered = false;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
};

} // namespace

class GnomeInputTrustTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_scratch;
    QProcess m_bus;
    QByteArray m_address;
    std::unique_ptr<FakeRemoteDesktop> m_mutter;
    GDBusConnectionHandle m_connection;

    // A read on the trust's own connection from the fake itself (by its
    // unique name, which stays when it lets go of mutter's), answered after
    // everything the fake sent before: replies to earlier reads have arrived
    // once it returns.
    void drainReplies()
    {
        const MutterBus::Reply reply = MutterBus::call(
            m_connection.get(), m_mutter->uniqueName().constData(), MutterBus::kRemoteDesktopPath,
            "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", MutterBus::kRemoteDesktopInterface, "SupportedDeviceTypes"), G_VARIANT_TYPE("(v)"));
        QVERIFY(reply.ok());
        // Their handlers run from the main loop.
        QTest::qWait(200);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_scratch.isValid());
        QFile config(m_scratch.filePath(QStringLiteral("bus.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QString::fromUtf8(kBusConfig).arg(m_scratch.path()).toUtf8());
        config.close();
        m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                                                    QStringLiteral("--config-file=") + config.fileName()});
        QVERIFY(m_bus.waitForStarted(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(m_bus.canReadLine(), kWaitMs);
        m_address = m_bus.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
    }

    void init()
    {
        m_mutter = std::make_unique<FakeRemoteDesktop>(m_address);
        QVERIFY(m_mutter->registered());
        auto connection = MutterBus::openPrivateConnection();
        QVERIFY(connection.ok());
        m_connection = std::move(connection).value();
    }

    void cleanup()
    {
        m_mutter.reset();
        if (m_connection)
            g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
        m_connection.reset();
    }

    void cleanupTestCase()
    {
        m_bus.terminate();
        if (!m_bus.waitForFinished(kWaitMs))
            m_bus.kill();
        m_bus.waitForFinished(kWaitMs);
    }

    void readsTheDeviceTypes_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<quint32>("types");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("keyboard and pointer") << true << 3u << true;
        QTest::newRow("with a touchscreen too") << true << 7u << true;
        QTest::newRow("keyboard only") << true << 1u << false;
        QTest::newRow("pointer only") << true << 2u << false;
        QTest::newRow("no device") << true << 0u << false;
        QTest::newRow("mutter not on the bus") << false << 3u << false;
    }

    void readsTheDeviceTypes()
    {
        QFETCH(bool, present);
        QFETCH(quint32, types);
        QFETCH(bool, trusted);
        m_mutter->deviceTypes = types;
        if (present)
            QVERIFY(m_mutter->own());
        GnomeInputTrust trust(m_connection.get());
        QCOMPARE(trust.isTrusted(), trusted);
        QCOMPARE(m_mutter->reads.load(), present ? 1 : 0);
    }

    // Input asks on every message: the answer must cost nothing.
    void questionsAskNobody()
    {
        QVERIFY(m_mutter->own());
        GnomeInputTrust trust(m_connection.get());
        for (int i = 0; i < 1000; ++i)
            QVERIFY(trust.isTrusted());
        QTest::qWait(100);
        QCOMPARE(m_mutter->reads.load(), 1);
    }

    // mutter leaving withdraws the trust at once; mutter coming back is read again.
    void followsMutterOnTheBus()
    {
        QVERIFY(m_mutter->own());
        GnomeInputTrust trust(m_connection.get());
        QVERIFY(trust.isTrusted());

        QVERIFY(m_mutter->release());
        QTRY_VERIFY_WITH_TIMEOUT(!trust.isTrusted(), kWaitMs);
        QCOMPARE(m_mutter->reads.load(), 1);

        m_mutter->deviceTypes = 1;
        QVERIFY(m_mutter->own());
        QTRY_COMPARE_WITH_TIMEOUT(m_mutter->reads.load(), 2, kWaitMs);
        drainReplies();
        QVERIFY(!trust.isTrusted());

        m_mutter->deviceTypes = 3;
        QVERIFY(m_mutter->release());
        QVERIFY(m_mutter->own());
        QTRY_VERIFY_WITH_TIMEOUT(trust.isTrusted(), kWaitMs);
    }

    // A capture session reads it again (mutter may have changed what it offers).
    void reloadReadsAgain()
    {
        QVERIFY(m_mutter->own());
        GnomeInputTrust trust(m_connection.get());
        QVERIFY(trust.isTrusted());
        m_mutter->deviceTypes = 2;
        trust.reload();
        QTRY_VERIFY_WITH_TIMEOUT(!trust.isTrusted(), kWaitMs);
        m_mutter->deviceTypes = 3;
        trust.reload();
        QTRY_VERIFY_WITH_TIMEOUT(trust.isTrusted(), kWaitMs);
        QCOMPARE(m_mutter->reads.load(), 3);
    }

    // A read that fails (mutter busy) leaves the last answer; only mutter leaving withdraws it.
    void aFailedReadKeepsTheLastAnswer()
    {
        QVERIFY(m_mutter->own());
        GnomeInputTrust trust(m_connection.get());
        QVERIFY(trust.isTrusted());
        m_mutter->failing = true;
        trust.reload();
        QTRY_COMPARE_WITH_TIMEOUT(m_mutter->reads.load(), 2, kWaitMs);
        m_mutter->failing = false;
        drainReplies();
        QVERIFY(trust.isTrusted());
    }

    // A read still under way when mutter leaves must not bring back what it answers.
    void aReadOvertakenByMutterLeavingIsDropped()
    {
        QVERIFY(m_mutter->own());
        GnomeInputTrust trust(m_connection.get());
        QVERIFY(trust.isTrusted());
        m_mutter->hold();
        trust.reload();
        QTRY_COMPARE_WITH_TIMEOUT(m_mutter->waiting.load(), 1, kWaitMs);
        QVERIFY(m_mutter->release());
        QTRY_VERIFY_WITH_TIMEOUT(!trust.isTrusted(), kWaitMs);
        m_mutter->letGo();
        QTRY_COMPARE_WITH_TIMEOUT(m_mutter->reads.load(), 2, kWaitMs);
        drainReplies();
        QVERIFY(!trust.isTrusted());
    }
};

QTEST_GUILESS_MAIN(GnomeInputTrustTest)
#include "tst_GnomeInputTrust.moc"
