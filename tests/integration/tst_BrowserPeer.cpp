// A browser's WebRTC stack, not ours, receives the whole host's video: a
// headless chromium page answers the host's offer, which the device's secure
// session (the protocol test client) relays to it, and must decode the
// screen as it changes. The host runs on real parts (its own keyring and X
// server, TLS on loopback); the test has a network namespace of its own, so
// neither side has anything but loopback to reach.
#include "host/HostSession.h"

#include "media/MediaSession.h"
#include "platform/linux/x11/X11Connection.h"
#include "session/SecureSession.h"
#include "support/BrowserPeerScript.h"
#include "support/ChromiumPage.h"
#include "support/RealHostParts.h"
#include "support/TailscaleStatusJson.h"
#include "support/TestClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
constexpr int kWait = RealHostParts::kWait;
// Past the first picture or two: the stream goes on being decoded.
constexpr int kEnoughFrames = 30;

// The receiving page. report() is ChromiumPage's way back to the test; each
// message is one JSON text shaped like the session message it becomes.
const QByteArray kPage = browserPeerPage(QByteArrayLiteral(R"js(
peer.onconnectionstatechange = () => tell({kind: 'state', text: peer.connectionState});
// Chromium names its decoder in the statistics only to a page that is
// capturing, so the page keeps its (synthetic) camera open; without it the
// name is merely left out.
const camera = navigator.mediaDevices.getUserMedia({video: true}).catch(() => null);
// Pictures the video element put on the page.
let presented = 0;
const countPicture = () => { ++presented; video.requestVideoFrameCallback(countPicture); };
video.requestVideoFrameCallback(countPicture);
// What the page saw, and the browser's own figures for the inbound video.
async function figures() {
  const seen = {presentedFrames: presented, videoWidth: video.videoWidth, videoHeight: video.videoHeight,
                playbackDroppedFrames: video.getVideoPlaybackQuality().droppedVideoFrames};
  const stats = await peer.getStats();
  stats.forEach((entry) => {
    if (entry.type !== 'inbound-rtp' || entry.kind !== 'video')
      return;
    for (const name of ['framesDecoded', 'framesDropped', 'freezeCount', 'totalFreezesDuration', 'frameWidth',
                        'frameHeight', 'decoderImplementation'])
      seen[name] = entry[name];
    seen.codec = stats.get(entry.codecId)?.mimeType;
  });
  return seen;
}
)js"));

// A call of one of the page's functions with a JSON argument.
QString pageCall(const QString& function, const QJsonObject& argument)
{
    return function + u'(' + QString::fromUtf8(QJsonDocument(argument).toJson(QJsonDocument::Compact)) + u')';
}

QString described(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A square on the root window that takes a new colour 50 times a second,
// so the host always has a changed screen to send: a still screen sends no
// frames.
class ChangingSquare {
public:
    static constexpr int kPeriodMilliseconds = 20;

    explicit ChangingSquare(X11Connection connection) : m_connection(std::move(connection))
    {
        m_gc = xcb_generate_id(m_connection.get());
        xcb_create_gc(m_connection.get(), m_gc, m_connection.root(), 0, nullptr);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { paint(); });
        m_timer.start(kPeriodMilliseconds);
    }

private:
    void paint()
    {
        m_colour = (m_colour + 0x10305) & 0xffffff;
        xcb_change_gc(m_connection.get(), m_gc, XCB_GC_FOREGROUND, &m_colour);
        const xcb_rectangle_t square{100, 100, 300, 300};
        xcb_poly_fill_rectangle(m_connection.get(), m_connection.root(), m_gc, 1, &square);
        xcb_flush(m_connection.get());
    }

    X11Connection m_connection;
    xcb_gcontext_t m_gc = 0;
    quint32 m_colour = 0;
    QTimer m_timer;
};

} // namespace

class BrowserPeerTest : public QObject {
    Q_OBJECT

private:
    RealHostParts m_parts;
    std::unique_ptr<HostSession> m_host;
    SecureSession* m_secure = nullptr;
    DeviceIdentity::Saved m_device = DeviceIdentity::generate().value();

private Q_SLOTS:
    void initTestCase()
    {
        m_parts.open();
        m_parts.tool.setStatus(tailscale_json::bytes(tailscale_json::running()));
        m_host = std::make_unique<HostSession>(m_parts.makeSecureSession(), m_parts.services(), m_parts.hostSettings());
        m_secure = m_host->secure();
        RealHostParts::approve(*m_secure, m_device, DeviceAccess::viewOnly);
        RealHostParts::shareOnLoopback(*m_host);
    }

    void cleanupTestCase()
    {
        m_host.reset();
        m_parts.close();
    }

    // The device's session carries the host's offer and candidates to the
    // page and the page's answer and candidates back, as a device's app
    // does for its WebRTC stack. The browser must decode H.264 of the whole
    // screen, picture after picture, and the device leaves in order.
    void browserDecodesTheScreen()
    {
        ChromiumPage page;
        const Result<void> opened = page.open(kPage);
        QVERIFY2(opened.ok(), qPrintable(opened.ok() ? QString() : opened.error().description()));

        TestClient::Options options;
        options.identity = m_device;
        TestClient client(options);
        client.setAnswersPings(true);
        connect(&client, &TestClient::messageReceived, &page, [&](const SessionMessage& message) {
            if (message.kind == u"offer") {
                page.post(pageCall(QStringLiteral("takeOffer"), {{QStringLiteral("sdp"), message.text.value_or(QString())}}));
            } else if (message.kind == u"ice") {
                QJsonObject candidate{{QStringLiteral("candidate"), message.text.value_or(QString())},
                                      {QStringLiteral("sdpMLineIndex"), message.index.value_or(0)}};
                if (message.mid)
                    candidate.insert(QStringLiteral("sdpMid"), *message.mid);
                page.post(pageCall(QStringLiteral("addCandidate"), candidate));
            }
        });
        QStringList browserStates;
        QStringList pageErrors;
        QString answer;
        connect(&page, &ChromiumPage::reported, &client, [&](const QString& text) {
            const QJsonObject reported = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString kind = reported.value(QStringLiteral("kind")).toString();
            if (kind == u"answer" || kind == u"ice") {
                SessionMessage message = SessionMessage::ofKind(kind);
                message.text = reported.value(QStringLiteral("text")).toString();
                if (kind == u"answer")
                    answer = *message.text;
                if (kind == u"ice") {
                    message.index = reported.value(QStringLiteral("index")).toInt();
                    message.mid = reported.value(QStringLiteral("mid")).toString();
                }
                client.send(message);
            } else if (kind == u"state") {
                browserStates.append(reported.value(QStringLiteral("text")).toString());
            } else {
                pageErrors.append(text);
            }
        });

        QVERIFY(client.connectTo(kLoopback, m_parts.port));
        QTRY_VERIFY_WITH_TIMEOUT(!client.messages().isEmpty(), kWait);
        QCOMPARE(client.messages().first().kind, QStringLiteral("hello"));
        client.sendHello(QStringLiteral("display"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(m_secure->connected(), kWait);
        QTRY_VERIFY2_WITH_TIMEOUT(browserStates.contains(QStringLiteral("connected")),
                                  qPrintable(QStringLiteral("browser: %1 %2; host: %3, %4")
                                                 .arg(browserStates.join(u','), pageErrors.join(u' '),
                                                      m_host->media()->status(), m_secure->status())),
                                  kWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_host->media()->connected(), kWait);
        // The browser takes the transport-wide feedback the rate controller reads.
        QVERIFY2(answer.contains(
                     u"a=extmap:1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"),
                 qPrintable(answer));

        auto display = X11Connection::open({});
        QVERIFY2(display.ok(), qPrintable(display.ok() ? QString() : display.error().description()));
        ChangingSquare square(std::move(display).value());
        QJsonObject seen;
        const auto look = [&] {
            const Result<QJsonValue> figures = page.evaluate(QStringLiteral("figures()"));
            seen = figures ? figures.value().toObject() : QJsonObject{{QStringLiteral("error"), figures.error().description()}};
            return seen.value(QStringLiteral("framesDecoded")).toInt();
        };
        // Waited for in real time: each look is a round trip to the page.
        QVERIFY2(QTest::qWaitFor([&] { return look() > kEnoughFrames; }, kWait), qPrintable(described(seen)));
        qInfo("The browser's figures: %s", qPrintable(described(seen)));
        QCOMPARE(seen.value(QStringLiteral("codec")).toString(), QStringLiteral("video/H264"));
        // The display's own size, or the step a busy machine takes the
        // stream down to.
        const auto shown = [&](const QString& width, const QString& height) {
            const QSize size(seen.value(width).toInt(), seen.value(height).toInt());
            return size == QSize(1920, 1080) || size == QSize(1280, 720);
        };
        QVERIFY2(shown(QStringLiteral("frameWidth"), QStringLiteral("frameHeight")), qPrintable(described(seen)));
        // And the pictures reached the page.
        QVERIFY(seen.value(QStringLiteral("presentedFrames")).toInt() > 0);
        QVERIFY2(shown(QStringLiteral("videoWidth"), QStringLiteral("videoHeight")), qPrintable(described(seen)));
        QVERIFY2(pageErrors.isEmpty(), qPrintable(pageErrors.join(u'\n')));
        QVERIFY2(page.errors().isEmpty(), qPrintable(page.errors().join(u'\n')));

        client.send(SessionMessage::ofKind(QStringLiteral("stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_secure->hasConnection(), kWait);
        QCOMPARE(m_secure->status(), QStringLiteral("Client ended session · Listener ready"));
    }
};

QTEST_GUILESS_MAIN(BrowserPeerTest)
#include "tst_BrowserPeer.moc"
