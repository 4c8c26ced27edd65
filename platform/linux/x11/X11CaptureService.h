#pragma once

#include "platform/CaptureService.h"

#include <QByteArray>
#include <QObject>
#include <QThreadPool>

// Display capture on an X server: the displays are its RandR monitors, each
// captured by an X11CaptureStream.
//
// Main thread only. Monitors are listed on a worker thread so that a slow
// server never stalls the main loop; the completion is dropped if this
// service is destroyed first. Streams it creates may outlive it.
class X11CaptureService final : public QObject, public CaptureService {
    Q_OBJECT

public:
    // An empty display name means the DISPLAY environment variable.
    explicit X11CaptureService(QByteArray displayName = {}, QObject* parent = nullptr);

    // Allowed when the X display is reachable and a screen picture can be read.
    DesktopBackend desktop() const override { return DesktopBackend::x11; }
    bool screenRecordingAllowed() override;
    void loadDisplays(DisplaysCompletion done) override;
    Result<std::shared_ptr<CaptureStream>> createStream(const CaptureDisplay& display,
                                                        const CaptureStreamConfiguration& configuration) override;

private:
    QByteArray m_displayName;
    // Listing runs on a thread of its own, so no other blocking work (a hung
    // Tailscale tool) can hold it up.
    QThreadPool m_listingThread;
};
