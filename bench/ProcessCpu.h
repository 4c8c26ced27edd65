#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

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

// The threads of this process whose name starts with `prefix`, together.
// PipeWire names a thread loop's thread; GStreamer names a streaming thread
// after its element and pad, and the threads an element starts on it (x264's
// among them) take the same name.
inline double threadCpuSeconds(const QByteArray& prefix)
{
    double seconds = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed().startsWith(prefix))
            seconds += cpuSecondsFrom(tasks.filePath(task + QStringLiteral("/stat")));
    }
    return seconds;
}
