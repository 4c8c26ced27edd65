/*
 * Reads the tailnet through the Tailscale tool on a worker thread and publishes the outcome as
 * observable fields. refresh starts a reading unless one is running; readSnapshot runs the tool
 * and builds the snapshot on the worker; the watcher then brings the result back to apply. The
 * worker works on copies and the fields change only on this object's thread, so they need no lock.
 * Waiting completions run after apply and therefore see the new values.
 */
#include "tailnet/TailnetDiscovery.h"

#include "common/ObservableProperty.h"

#include <QProcessEnvironment>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString kStopped = QStringLiteral("Stopped");

// Any state other than "Stopped" is put into the text as reported: "NeedsLogin" gives "Tailscale
// is not ready (NeedsLogin)."
QString notReadyStatus(const QString& backend)
{
    if (backend == kStopped)
        return QStringLiteral("Connect Tailscale to find your devices.");
    return QStringLiteral("Tailscale is not ready (%1).").arg(backend);
}

// This computer counts as one of the devices shown.
QString shownStatus(const DeviceDirectory& directory)
{
    // No peers gives "1 device shown from Tailscale"; three peers give "4 devices shown from
    // Tailscale".
    const qsizetype devices = directory.peers.size() + 1;
    return QStringLiteral("%1 %2 shown from Tailscale")
        .arg(devices)
        .arg(directory.peers.isEmpty() ? QStringLiteral("device") : QStringLiteral("devices"));
}

} // namespace

TailnetDiscovery::TailnetDiscovery(TailscaleTool::Settings settings, QObject* parent)
    : QObject(parent), m_tool(std::move(settings))
{
    // With a single thread, a reading started directly through readSnapshot queues behind a
    // running one, so two tools never overlap in this object.
    m_toolThread.setMaxThreadCount(1);
    // The watcher hands the worker's result to this thread; it goes away with
    // this object, and nothing of a reading reaches a destroyed object.
    connect(&m_watcher, &QFutureWatcher<Result<Snapshot>>::finished, this, [this] {
        apply(m_watcher.result());
        // The list is emptied before the loop because a completion may call refresh again. apply
        // has already cleared m_refreshing, so that call starts a new reading, and its completion
        // waits in the fresh list.
        const QList<Completion> waiting = std::exchange(m_waiting, {});
        for (const Completion& done : waiting)
            done();
    });
}

TailnetDiscovery::~TailnetDiscovery()
{
    // Waits at most one poll interval: the worker notices the cancellation,
    // kills the tool and removes its file.
    m_watcher.disconnect(this);
    // The handler is disconnected by now, so the cancelled run reaches neither apply nor the
    // waiting completions, which are dropped without being run.
    m_watcher.cancel();
    m_watcher.waitForFinished();
}

void TailnetDiscovery::refresh(const QString& sourceFingerprint, Completion completion)
{
    // Stored before the check below, so a caller that arrives during a reading is still told when
    // it ends. That reading keeps the fingerprint it started with.
    if (completion)
        m_waiting.append(std::move(completion));
    if (m_refreshing)
        return;
    setRefreshing(true);
    m_watcher.setFuture(readSnapshot(sourceFingerprint));
}

QFuture<Result<Snapshot>> TailnetDiscovery::readSnapshot(const QString& sourceFingerprint) const
{
    // The environment is taken here, on the main thread, where it could change.
    const QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
    return QtConcurrent::run(
        &m_toolThread, [tool = m_tool, environment, sourceFingerprint](QPromise<Result<Snapshot>>& promise) {
            auto output = tool.readStatus(environment, [&promise] { return promise.isCanceled(); });
            if (!output) {
                promise.addResult(output.error());
                return;
            }
            promise.addResult(makeSnapshot(output.value(), sourceFingerprint, PointInTime::now()));
        });
}

// A failed or not-ready reading keeps the last directory and only marks it as not current; a
// failed one keeps the last backend as well. Each path clears m_refreshing last, so a
// refreshingChanged handler finds the other fields settled.
void TailnetDiscovery::apply(const Result<Snapshot>& result)
{
    if (!result) {
        setCurrent(false);
        setStatus(result.error().description());
        setRefreshing(false);
        return;
    }
    const Snapshot& snapshot = result.value();
    setBackend(snapshot.backend);
    if (!snapshot.directory) {
        setCurrent(false);
        setStatus(notReadyStatus(snapshot.backend));
        setRefreshing(false);
        return;
    }
    // Replaced before current turns true, so that a currentChanged handler does not take the
    // previous directory for the new one.
    setDirectory(snapshot.directory);
    setCurrent(true);
    setStatus(shownStatus(*snapshot.directory));
    setRefreshing(false);
}

void TailnetDiscovery::setDirectory(const std::optional<DeviceDirectory>& directory)
{
    assignObservable(this, m_directory, directory, &TailnetDiscovery::directoryChanged);
}

void TailnetDiscovery::setStatus(const QString& status)
{
    assignObservable(this, m_status, status, &TailnetDiscovery::statusChanged);
}

void TailnetDiscovery::setRefreshing(bool refreshing)
{
    assignObservable(this, m_refreshing, refreshing, &TailnetDiscovery::refreshingChanged);
}

void TailnetDiscovery::setCurrent(bool current)
{
    assignObservable(this, m_current, current, &TailnetDiscovery::currentChanged);
}

void TailnetDiscovery::setBackend(const QString& backend)
{
    assignObservable(this, m_backend, backend, &TailnetDiscovery::backendChanged);
}
