// The whole host on a 2560x1440 X screen whose encoder is held back (a test
// setting standing in for a slow machine): the stream gets smaller while the
// encoder cannot keep up and grows back once it can, and the device's
// picture and pointer stay right throughout. Real parts: Xvfb, the keyring,
// TLS on loopback, the protocol test client with a decoding webrtcbin.
#include "host/HostSession.h"

#include "media/MediaSession.h"
#include "session/SecureSession.h"
#include "support/InputMessages.h"
#include "support/RealHostParts.h"
#include "support/ScreenMotion.h"
#include "support/ViewingDevice.h"
#include "support/XPointer.h"

#include <QElapsedTimer>
#include <QTest>

using namespace std::chrono_literals;

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
constexpr int kWait = RealHostParts::kWait;
const QSize kScreen(2560, 1440);
// 29 ms a picture at 2560x1440, 17 at 1920x1080: the encoder keeps 60 a
// second at neither, and the stream steps to 1920x1080 or, a little slower
// still on a loaded machine, straight on to 1280x720.
constexpr std::chrono::microseconds kHeldBack = 8000us;

} // namespace

class LargeScreenTest : public QObject {
    Q_OBJECT

private:
    RealHostParts m_parts;
    std::unique_ptr<HostSession> m_host;
    SecureSession* m_secure = nullptr;

private Q_SLOTS:
    void initTestCase()
    {
        m_parts.open();
        auto* secure = m_parts.makeSecureSession();
        QVERIFY(secure->loadTrust().ok());
        m_host = std::make_unique<HostSession>(secure, m_parts.services(), m_parts.hostSettings());
        m_secure = m_host->secure();
        RealHostParts::shareOnLoopback(*m_host);
    }

    void cleanupTestCase()
    {
        m_host.reset();
        m_parts.close();
    }

    void streamFollowsTheEncodersRoom()
    {
        const DeviceIdentity::Saved identity = DeviceIdentity::generate().value();
        RealHostParts::approve(*m_secure, identity, DeviceAccess::viewAndControl);
        ScreenMotion motion(QRect(0, 240, 640, 288));
        motion.start();
        m_host->media()->setEncoderHoldBack(kHeldBack);

        ViewingDevice device(identity);
        QVERIFY(device.client.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!device.received(QStringLiteral("hello")).isEmpty(), kWait);
        device.client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > 0, kWait);
        // Read at once: a second later the encoder's first window may already
        // have scaled the stream down.
        QCOMPARE(device.receiver->decodedWidth(), kScreen.width());
        QTRY_COMPARE_WITH_TIMEOUT(m_host->controlStatus(), RemoteControlStatus::allowed, kWait);

        // Scaled down: the device decodes the smaller size (which needs the
        // key frame of the new size), the statistics say why.
        QElapsedTimer phase;
        phase.start();
        QTRY_VERIFY_WITH_TIMEOUT(device.receiver->decodedWidth() < kScreen.width(), kWait);
        qInfo("scaled down after %lld ms", qlonglong(phase.restart()));
        // A step of the scale, the display's aspect kept.
        const QSize scaled(device.receiver->decodedWidth(), device.receiver->decodedHeight());
        QVERIFY2(scaled == QSize(1920, 1080) || scaled == QSize(1280, 720),
                 qPrintable(QStringLiteral("%1x%2").arg(scaled.width()).arg(scaled.height())));
        QTRY_COMPARE_WITH_TIMEOUT(m_host->media()->qualityLimitation(), std::optional<QString>(QStringLiteral("cpu")),
                                  kWait);
        const qint64 decodedSmall = device.framesDecoded();
        QTRY_VERIFY_WITH_TIMEOUT(device.framesDecoded() > decodedSmall + 30, kWait);

        // The device still works in the display's own coordinates.
        const auto geometry = device.received(QStringLiteral("geometry"));
        QCOMPARE(geometry.size(), 1);
        QCOMPARE(geometry.first().width, kScreen.width());
        QCOMPARE(geometry.first().height, kScreen.height());
        device.client.send(inputMove(0.25, 0.5));
        QTRY_COMPARE_WITH_TIMEOUT(xPointer(), QPoint(640, 720), kWait);
        // The display's last pixel, not the stream's.
        device.client.send(inputMove(1.0, 1.0));
        QTRY_COMPARE_WITH_TIMEOUT(xPointer(), QPoint(2559, 1439), kWait);

        // Released, the encoder has room at the display's size again.
        m_host->media()->setEncoderHoldBack(0us);
        phase.restart();
        QTRY_COMPARE_WITH_TIMEOUT(device.receiver->decodedWidth(), kScreen.width(), kWait);
        qInfo("grown back after %lld ms", qlonglong(phase.restart()));
        QCOMPARE(device.receiver->decodedHeight(), kScreen.height());
        QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->qualityLimitation() != std::optional<QString>(QStringLiteral("cpu")),
                                 kWait);
        QCOMPARE(device.received(QStringLiteral("geometry")).size(), 1);
        QVERIFY(m_secure->connected());
        motion.stop();
    }
};

QTEST_GUILESS_MAIN(LargeScreenTest)
#include "tst_LargeScreen.moc"
