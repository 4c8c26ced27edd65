#pragma once

#include "media/RateController.h"

#include <QtGlobal>

#include <optional>

// The encoder's bitrate from the receiver's reports: feeds the rate
// controller, and leaves room in its target for what goes out beyond the
// encoder's own bytes (retransmissions, packet headers), measured from
// transport-wide feedback.
//
// Plain value; one per stream, used on one thread.
class EncoderRate {
public:
    // What one receiver report or one transport-wide feedback said.
    struct Report {
        // Monotonic milliseconds when it arrived.
        qint64 at = 0;
        std::optional<double> lossFraction;
        std::optional<qint64> roundTripMilliseconds;
        // Transport-wide feedback only: what was sent and what arrived over
        // its span, and how much the queue in front of the receiver grew.
        std::optional<qint64> sentBitsPerSecond;
        std::optional<qint64> receivedBitsPerSecond;
        std::optional<qint64> delayGrowthMicroseconds;
    };

    const RateController& controller() const { return m_controller; }
    // The encoder's rate for a target; none when it is within a twentieth of
    // the rate last given, which the encoder keeps.
    std::optional<qint64> aim(qint64 target);
    // Takes a report and the bytes the encoder produced so far; the encoder's
    // new rate, if it changes.
    std::optional<qint64> take(const Report& report, qint64 encodedBytes);
    // What a probe found; the encoder's new rate, if it changes.
    std::optional<qint64> takeProbe(qint64 at, const ProbeCluster::Outcome& outcome);
    void startProbing() { m_controller.startProbing(); }
    void stopProbing() { m_controller.stopProbing(); }

private:
    RateController m_controller;
    // Encoded bytes and time at the last receiver report, for the rate sent since.
    qint64 m_bytesAtLastReport = 0;
    std::optional<qint64> m_lastReportAt;
    // What goes out beyond the encoder's bytes, and where its last
    // measurement began.
    double m_overheadBitsPerSecond = 0;
    qint64 m_bytesAtOverhead = 0;
    qint64 m_overheadMeasuredAt = 0;
    std::optional<qint64> m_lastAim;
};
