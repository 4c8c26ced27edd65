/*
 * Relays WebRTC signalling between the host, reached through a protocol client, and a page in
 * headless chromium, and reads back what that page measured. Two handlers set up in the
 * constructor do the relaying on the event loop: one turns host messages into page calls, the
 * other turns page reports into host messages. They also set the hello time, the first-picture
 * time and the error text, which connectTo() waits on. Call connectTo() first, then
 * startMeasuring(), and figures() after the span to be measured.
 */
#include "BrowserDevice.h"

#include "EventLoopWaits.h"
#include "support/BrowserPeerScript.h"

#include <QJsonDocument>

#include <time.h>

namespace {

constexpr int kTimeoutMs = 60'000;

qint64 monotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before multiplying so the product is 64-bit: 12 s and 5 ns give 12'000'000'005. Only
    // differences between two readings mean anything.
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The receiving page, as in the browser test, plus what a user would see:
// each presented picture's time and size. No camera: nothing else competes
// for the browser's share of the machine.
const QByteArray kPage = browserPeerPage(QByteArrayLiteral(R"js(
let screenWidth = 0, freezeMs = 500;
let presented = 0, firstAt = 0, lastAt = 0, steppedAfter = -1;
let measuring = false, freezes = 0, longestGap = 0, frozenMs = 0, marks = {};
const onPicture = (now, metadata) => {
  ++presented;
  if (!firstAt) {
    firstAt = now;
    tell({kind: 'first'});
  } else if (measuring) {
    const gap = now - lastAt;
    longestGap = Math.max(longestGap, gap);
    if (gap > freezeMs) { ++freezes; frozenMs += gap; }
  }
  lastAt = now;
  if (steppedAfter < 0 && metadata.width < screenWidth)
    steppedAfter = now - firstAt;
  video.requestVideoFrameCallback(onPicture);
};
video.requestVideoFrameCallback(onPicture);
async function inbound() {
  const seen = {};
  (await peer.getStats()).forEach((entry) => {
    if (entry.type === 'inbound-rtp' && entry.kind === 'video')
      Object.assign(seen, {decoded: entry.framesDecoded || 0, keyRequests: (entry.pliCount || 0) + (entry.firCount || 0),
                           width: entry.frameWidth || 0, height: entry.frameHeight || 0, lost: entry.packetsLost || 0,
                           nacks: entry.nackCount || 0, keyFrames: entry.keyFramesDecoded || 0});
  });
  return seen;
}
// The picture on show, a quarter of its size, as a PNG data URL.
function picture() {
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth / 4;
  canvas.height = video.videoHeight / 4;
  canvas.getContext('2d').drawImage(video, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL('image/png');
}
async function startMeasuring() {
  measuring = true;
  marks = await inbound();
  marks.presented = presented;
  marks.at = performance.now();
}
async function figures() {
  const now = await inbound();
  const seconds = (performance.now() - marks.at) / 1000;
  // A picture still awaited counts as a freeze too.
  const openGap = lastAt ? performance.now() - lastAt : 0;
  return {seconds, decodedPerSecond: (now.decoded - (marks.decoded || 0)) / seconds,
          presentedPerSecond: (presented - (marks.presented || 0)) / seconds,
          keyRequests: now.keyRequests - (marks.keyRequests || 0), keyFrames: now.keyFrames - (marks.keyFrames || 0),
          lost: now.lost - (marks.lost || 0), nacks: now.nacks - (marks.nacks || 0),
          freezes: freezes + (openGap > freezeMs ? 1 : 0), frozenMs: frozenMs + (openGap > freezeMs ? openGap : 0),
          longestGap: Math.max(longestGap, openGap), steppedAfter, width: now.width, height: now.height,
          decoded: now.decoded, totalKeyRequests: now.keyRequests};
}
)js"));

// Builds a script call with the argument as a JSON literal. JSON escaping keeps the line breaks
// and quotes of an SDP inside the string, so the call stays one valid expression.
QString pageCall(const QString& function, const QJsonObject& argument)
{
    return function + u'(' + QString::fromUtf8(QJsonDocument(argument).toJson(QJsonDocument::Compact)) + u')';
}

} // namespace

BrowserDevice::BrowserDevice(TestClient::Options options, int screenWidth)
    : m_client(std::move(options)), m_screenWidth(screenWidth)
{
    m_client.setAnswersPings(true);
    connect(&m_client, &TestClient::messageReceived, this, [this](const SessionMessage& message) {
        // Only the first hello is timed and answered; a repeated one changes nothing.
        if (message.kind == u"hello" && !m_helloAt) {
            m_helloAt = monotonicNanoseconds();
            m_client.sendHello(QStringLiteral("display"), 1);
        } else if (message.kind == u"offer") {
            m_page.post(pageCall(QStringLiteral("takeOffer"), {{QStringLiteral("sdp"), message.text.value_or(QString())}}));
        } else if (message.kind == u"ice") {
            QJsonObject candidate{{QStringLiteral("candidate"), message.text.value_or(QString())},
                                  {QStringLiteral("sdpMLineIndex"), message.index.value_or(0)}};
            // Left out when the host gave none, so that the index alone names the media section.
            if (message.mid)
                candidate.insert(QStringLiteral("sdpMid"), *message.mid);
            m_page.post(pageCall(QStringLiteral("addCandidate"), candidate));
        }
    });
    connect(&m_page, &ChromiumPage::reported, this, [this](const QString& text) {
        // Text that is not a JSON object gives an empty kind and so ends up as the error below.
        const QJsonObject reported = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString kind = reported.value(QStringLiteral("kind")).toString();
        if (kind == u"first") {
            // Stamped on arrival here, not in the page, so it shares a clock with m_helloAt and
            // the two can be subtracted.
            m_firstPictureAt = monotonicNanoseconds();
        } else if (kind == u"answer" || kind == u"ice") {
            SessionMessage message = SessionMessage::ofKind(kind);
            message.text = reported.value(QStringLiteral("text")).toString();
            if (kind == u"ice") {
                message.index = reported.value(QStringLiteral("index")).toInt();
                message.mid = reported.value(QStringLiteral("mid")).toString();
            }
            m_client.send(message);
        } else {
            // Any other report is kept whole as the error, which also ends the wait in
            // connectTo().
            m_error = text;
        }
    });
}

bool BrowserDevice::connectTo(quint16 port)
{
    // The page must be open before the host is contacted, since an offer is passed to it as soon
    // as it arrives.
    if (const Result<void> opened = m_page.open(kPage); !opened) {
        m_error = opened.error().description();
        return false;
    }
    // Must precede the first picture: while the page's screenWidth is 0, no picture is narrower
    // and a size step goes unnoticed.
    m_page.post(QStringLiteral("screenWidth = %1; freezeMs = %2").arg(m_screenWidth).arg(kFreezeMs));
    if (!m_client.connectTo(QStringLiteral("127.0.0.1"), port)) {
        m_error = QStringLiteral("no connection to the host");
        return false;
    }
    // The wait also succeeds on an error, hence the second check; an error wins even if a picture
    // came.
    if (!waitOnEventLoop([this] { return m_firstPictureAt > 0 || !m_error.isEmpty(); }, kTimeoutMs)
        || !m_error.isEmpty()) {
        // Still empty only when the time ran out.
        if (m_error.isEmpty())
            m_error = QStringLiteral("no picture");
        return false;
    }
    return true;
}

void BrowserDevice::startMeasuring()
{
    (void)m_page.evaluate(QStringLiteral("startMeasuring()"));
}

// Rates and counts are differences from the marks startMeasuring() took: 300 decoded then and 900
// ten seconds later give 60 a second. steppedAfter, in milliseconds, runs from the first picture
// instead, and is -1 if the size never dropped below the screen's width.
QJsonObject BrowserDevice::figures()
{
    const Result<QJsonValue> seen = m_page.evaluate(QStringLiteral("figures()"));
    if (!seen)
        return {{QStringLiteral("error"), seen.error().description()}};
    return seen.value().toObject();
}

QByteArray BrowserDevice::picturePng()
{
    const Result<QJsonValue> seen = m_page.evaluate(QStringLiteral("picture()"));
    if (!seen)
        return {};
    // Keeps what follows the comma: in "data:image/png;base64,..." that is at index 21, so
    // decoding starts at 22. A canvas without pixels gives "data:,", which decodes to nothing.
    const QString url = seen.value().toString();
    return QByteArray::fromBase64(url.mid(url.indexOf(u',') + 1).toLatin1());
}

void BrowserDevice::stop()
{
    m_client.send(SessionMessage::ofKind(QStringLiteral("stop")));
}
