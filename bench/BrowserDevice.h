#pragma once

#include "support/ChromiumPage.h"
#include "support/TestClient.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

// A device whose WebRTC stack is headless chromium's: the protocol test
// client carries the host's offer and candidates to a page and the page's
// answer and candidates back, as a phone's app does for its browser engine.
// The page watches every picture it presents and keeps the figures a user
// would notice: when the first came, the gaps between them, when the size
// changed, and the browser's own inbound counts (decoded, key-frame requests).
//
// Main thread only; owns the browser through ChromiumPage.
class BrowserDevice : public QObject {
    Q_OBJECT

public:
    // A gap between presented pictures longer than this is a freeze.
    static constexpr int kFreezeMs = 500;

    BrowserDevice(TestClient::Options options, int screenWidth);

    // Opens the page and connects to the host's listener; false with a reason in error().
    bool connectTo(quint16 port);
    // Monotonic nanoseconds of the host's hello and of the first presented picture; 0 until then.
    qint64 helloAt() const { return m_helloAt; }
    qint64 firstPictureAt() const { return m_firstPictureAt; }
    // The page's figures now (see the page's figures()), or an "error" entry.
    QJsonObject figures();
    // Forgets what came before: the counts after this are the measured ones.
    void startMeasuring();
    // The picture on show, at a quarter of its size, as PNG; empty when none.
    QByteArray picturePng();
    void stop();
    const QString& error() const { return m_error; }

private:
    TestClient m_client;
    ChromiumPage m_page;
    int m_screenWidth = 0;
    qint64 m_helloAt = 0;
    qint64 m_firstPictureAt = 0;
    QString m_error;
};
