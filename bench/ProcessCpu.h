#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

#include <sys/resource.h>
#include <unistd.h>

// CPU time spent so far, for the benches that print what a part costs.

// This process, all threads, user and system.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A process or thread, from its stat file in /proc; 0 when unknown.
inline double cpuSecondsFrom(const QString& statPath)
{
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // utime and stime are fields 14 and 15; the command name before them ends with ')'.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Another process; 0 when unknown.
inline double cpuSecondsOf(qint64 pid)
{
    return pid > 0 ? cpuSecondsFrom(QStringLiteral("/proc/%1/stat").arg(pid)) : 0;
}

// Each thread of this process whose name starts with `prefix`, by thread id.
// PipeWire names a thread loop's thread; GStreamer names a streaming thread
// after its element and pad, and the threads an element starts on it (x264's
// among them) take the same name.
inline QMap<qint64, double> threadCpuSecondsById(const QByteArray& prefix)
{
    QMap<qint64, double> seconds;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed().startsWith(prefix))
            seconds.insert(task.toLongLong(), cpuSecondsFrom(tasks.filePath(task + QStringLiteral("/stat"))));
    }
    return seconds;
}

// The same threads together.
inline double threadCpuSeconds(const QByteArray& prefix)
{
    double total = 0;
    for (const double seconds : threadCpuSecondsById(prefix))
        total += seconds;
    return total;
}

// The CPU those threads spent from `before` to `after`; nothing when one of
// them ended in between, since its time went with it.
inline std::optional<double> threadCpuSecondsBetween(const QMap<qint64, double>& before,
                                                     const QMap<qint64, double>& after)
{
    double spent = 0;
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!after.contains(it.key()))
            return std::nullopt;
        spent -= it.value();
    }
    for (const double seconds : after)
        spent += seconds;
    return spent;
}
