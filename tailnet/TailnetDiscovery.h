#pragma once

#include "tailnet/DeviceDirectory.h"
#include "tailnet/Snapshot.h"
#include "tailnet/TailscaleTool.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <optional>

// What this computer's Tailscale client knows about the tailnet: the last
// directory read from the Tailscale tool, the backend state it reported and a
// status line for the window. The tool runs on a worker thread; its result is
// applied here on the main thread, so at most one tool runs at a time.
//
// Main thread only. A refresh still running when this is destroyed is
// cancelled; its tool is killed and its output file removed before the
// destructor returns.
class TailnetDiscovery : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<DeviceDirectory> directory READ directory NOTIFY directoryChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(bool current READ current NOTIFY currentChanged)
    Q_PROPERTY(QString backend READ backend NOTIFY backendChanged)

public:
    using Completion = std::function<void()>;

    explicit TailnetDiscovery(TailscaleTool::Settings settings = {}, QObject* parent = nullptr);
    ~TailnetDiscovery() override;

    std::optional<DeviceDirectory> directory() const { return m_directory; }
    QString status() const { return m_status; }
    bool refreshing() const { return m_refreshing; }
    bool current() const { return m_current; }
    QString backend() const { return m_backend; }

    // Reads the tool and applies the outcome to the fields; sourceFingerprint
    // (this computer's certificate fingerprint) becomes the directory's source.
    // While a refresh runs, a further call does not run the tool again: its
    // completion runs once the running refresh has applied its result.
    // completion always runs later from the event loop, never inside this
    // call, and not at all once this object is gone; callers that may lose
    // interest guard it with their own generation.
    void refresh(const QString& sourceFingerprint, Completion completion = {});

    // Runs the tool on a worker thread and makes a snapshot of its output.
    // Touches no field. Cancelling the future kills the tool.
    QFuture<Result<Snapshot>> readSnapshot(const QString& sourceFingerprint) const;

Q_SIGNALS:
    void directoryChanged();
    void statusChanged();
    void refreshingChanged();
    void currentChanged();
    void backendChanged();

private:
    void apply(const Result<Snapshot>& result);
    void setDirectory(const std::optional<DeviceDirectory>& directory);
    void setStatus(const QString& status);
    void setRefreshing(bool refreshing);
    void setCurrent(bool current);
    void setBackend(const QString& backend);

    std::optional<DeviceDirectory> m_directory;
    QString m_status = QStringLiteral("Checking Tailscale…");
    bool m_refreshing = false;
    bool m_current = false;
    QString m_backend = QStringLiteral("Unknown");

    TailscaleTool m_tool;
    // The tool's own worker: a hung tool holds this thread alone, never one
    // that other blocking work (listing displays) waits for.
    mutable QThreadPool m_toolThread;
    QFutureWatcher<Result<Snapshot>> m_watcher;
    QList<Completion> m_waiting;
};
