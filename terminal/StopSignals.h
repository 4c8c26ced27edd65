#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

// SIGTERM and SIGINT as events of the main loop, for the host in every mode
// that runs (the window, the terminal, the service): the signals are blocked
// (in every thread started afterwards too) and read from a signalfd, so the
// host stops sharing cleanly instead of being cut off. The processes it
// starts get them back (ChildSignals).
//
// Main thread only; block() before any other thread starts. The signals stay
// blocked for the life of the process.
class StopSignals : public QObject {
    Q_OBJECT

public:
    // Blocks the signals in this thread and every thread it starts later:
    // call it first thing in main().
    static void block();
    // Fails (isValid() false) when the signals cannot be read.
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    bool isValid() const { return m_descriptor >= 0; }

Q_SIGNALS:
    // "SIGTERM" or "SIGINT".
    void stopRequested(const QString& signalName);

private:
    void readSignal();

    int m_descriptor = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
