#pragma once

#include "platform/CaptureService.h"

#include <QByteArray>
#include <QPoint>
#include <QTest>

#include <memory>
#include <optional>

// One capture stream of a real capture service and everything it reported,
// for tests that look at the pictures. Main thread only.
struct CaptureRecorder {
    static constexpr int kWaitMs = 30000;

    std::shared_ptr<CaptureStream> stream;
    // Only the latest picture is held: the capture's pool has a few buffers,
    // and a recorder that kept them all would starve it.
    size_t pictures = 0;
    std::shared_ptr<const Nv12Buffer> latest;
    std::optional<Result<void>> started;
    std::optional<QString> stopped;

    std::shared_ptr<const Nv12Buffer> last() const { return latest; }

    // Starts a capture of the display at its full size; fails the test unless it starts.
    void start(CaptureService& service, const CaptureDisplay& display)
    {
        CaptureStreamConfiguration configuration;
        configuration.width = int(display.width * display.pointPixelScale);
        configuration.height = int(display.height * display.pointPixelScale);
        auto created = service.createStream(display, configuration);
        QVERIFY(created.ok());
        stream = created.value();
        stream->setSampleHandler([this](const CaptureSample& sample) {
            if (sample.status == CaptureFrameStatus::complete && sample.buffer) {
                ++pictures;
                latest = sample.buffer;
            }
        });
        stream->setStoppedHandler([this](const QString& description) { stopped = description; });
        stream->start([this](const Result<void>& result) { started = result; });
        QTRY_VERIFY_WITH_TIMEOUT(started.has_value(), kWaitMs);
        QVERIFY2(started->ok(), qPrintable(started->ok() ? QString() : started->error().description()));
    }

    void stop()
    {
        bool done = false;
        stream->stop([&done](const Result<void>&) { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, kWaitMs);
    }

    // The next picture after the ones seen so far, or null after the wait.
    std::shared_ptr<const Nv12Buffer> next()
    {
        const size_t seen = pictures;
        if (!QTest::qWaitFor([&] { return pictures > seen; }, kWaitMs))
            return nullptr;
        return last();
    }

    // The luma of a square around a point, to tell whether the cursor is drawn there.
    static QByteArray lumaAround(const Nv12Buffer& picture, QPoint centre, int radius = 12)
    {
        QByteArray luma;
        for (int y = std::max(0, centre.y() - radius); y < std::min(picture.height(), centre.y() + radius); ++y) {
            for (int x = std::max(0, centre.x() - radius); x < std::min(picture.width(), centre.x() + radius); ++x)
                luma.append(char(picture.yPlane()[y * picture.yStride() + x]));
        }
        return luma;
    }
};
