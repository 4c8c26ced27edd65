#pragma once

#include "host/HostSession.h"
#include "host/LinuxHostServices.h"
#include "identity/DeviceTrust.h"
#include "identity/Fingerprint.h"
#include "platform/linux/LibsecretBackend.h"
#include "platform/linux/SysfsPowerSources.h"
#include "platform/linux/TlsListenerFactory.h"
#include "session/SecureSession.h"
#include "support/FakeTailscaleTool.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

// The host's real services for the integration tests: the X11 services of
// the test's own display, the keychain of its own keyring, TLS on a free
// port, batteries read from a sysfs tree the test writes, and a fake
// Tailscale tool reporting the address with-tailnet-address gives the test's
// loopback. Main thread only.
class RealHostParts {
public:
    static inline const QString kTailnetAddress = QStringLiteral("100.101.102.103");
    // Generous: sanitizers, a software encoder and a shared two-core machine.
    static constexpr int kWait = 30'000;

    // Fails the test when the X display cannot be used.
    void open()
    {
        auto opened = LinuxHostServices::open();
        if (!opened.ok())
            QFAIL(qPrintable(opened.error().description()));
        m_platform = std::move(opened).value();
        m_power = std::make_unique<SysfsPowerSources>(m_powerTree.path());
        port = freePort();
    }

    // After the host is gone.
    void close()
    {
        m_platform.reset();
    }

    // Approves a device in the keychain, and the secure session reads the
    // approved devices again.
    static void approve(SecureSession& secure, const DeviceIdentity::Saved& device, DeviceAccess access)
    {
        DeviceTrust writer(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()));
        QVERIFY(writer.loadTrust().ok());
        QVERIFY(writer.approveDevice(fingerprint(device.certificate), access).ok());
        QVERIFY(secure.loadTrust().ok());
    }

    HostServices services() const
    {
        const HostServices real = m_platform->services();
        return {real.capture, real.poster, real.displays, real.accessibility, real.workspace, *m_power,
                real.startAtLogin};
    }

    // A secure session on the real keyring and TLS, listening on `port`; its waits as given.
    SecureSession* makeSecureSession(SecureSession::Timing timing = {}) const
    {
        timing.port = port;
        timing.acceptSpacing = std::chrono::milliseconds(0);
        return new SecureSession(SecureStore(QString(SecureStore::kHostService), std::make_shared<LibsecretBackend>()),
                                 std::make_shared<TlsListenerFactory>(), timing);
    }

    HostSession::Settings hostSettings() const
    {
        HostSession::Settings settings;
        settings.tailscale = tool.settings();
        return settings;
    }

    // Starts the host sharing on 127.0.0.1; fails the test unless it listens.
    static void shareOnLoopback(HostSession& host)
    {
        host.setAutomaticAddress(false);
        host.setAddress(QStringLiteral("127.0.0.1"));
        host.startSharing();
        QTRY_VERIFY_WITH_TIMEOUT(host.secure()->listenerReady(), kWait);
    }

    // One power supply folder with its attribute files.
    void writePowerSupply(const QString& name, const QMap<QString, QByteArray>& attributes)
    {
        QDir root(m_powerTree.path());
        QVERIFY(root.mkpath(name));
        for (auto attribute = attributes.cbegin(); attribute != attributes.cend(); ++attribute) {
            QFile file(root.filePath(name + u'/' + attribute.key()));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(attribute.value() + '\n');
        }
    }

    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    FakeTailscaleTool tool;
    quint16 port = 0;

private:
    std::unique_ptr<LinuxHostServices> m_platform;
    QTemporaryDir m_powerTree;
    std::unique_ptr<SysfsPowerSources> m_power;
};
