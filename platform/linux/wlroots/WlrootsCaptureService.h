#pragma once

#include "platform/CaptureService.h"

#include <QObject>

class WlrootsConnection;

// Display capture on a wlroots compositor: the outputs its connection
// lists, each captured by a WlrootsCaptureStream with the compositor's
// screen copying, which any client may use.
//
// Main thread only. Uses the connection without owning it; it must outlive
// this object.
class WlrootsCaptureService final : public QObject, public CaptureService {
    Q_OBJECT

public:
    explicit WlrootsCaptureService(WlrootsConnection& connection, QObject* parent = nullptr);

    DesktopBackend desktop() const override { return DesktopBackend::wlroots; }
    bool screenRecordingAllowed() override;
    void loadDisplays(DisplaysCompletion done) override;
    Result<std::shared_ptr<CaptureStream>> createStream(const CaptureDisplay& display,
                                                        const CaptureStreamConfiguration& configuration) override;

private:
    WlrootsConnection& m_connection;
};
