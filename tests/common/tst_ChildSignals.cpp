// Every process the host starts begins with an empty signal mask and SIGPIPE
// at its default, whatever the host blocks and ignores. The test blocks and
// ignores what the host does, starts a script the way each place in the host
// starts a process, and reads what the script's process began with.
#include "common/ChildSignals.h"
#include "platform/linux/DesktopWorkspaceLauncher.h"
#include "tailnet/TailscaleTool.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <pthread.h>

namespace {

constexpr int kWaitMs = 30000;

enum class Starter { workspaceLauncher, tailscaleTool };

// A field of /proc/PID/status ("SigBlk", "SigIgn") as a bit set; bit n-1 is signal n.
std::optional<quint64> signalSet(const QByteArray& status, const char* field)
{
    const QRegularExpression line(QStringLiteral("^%1:\\s*([0-9a-f]{16})$").arg(QLatin1String(field)),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(status));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toULongLong(nullptr, 16);
}

quint64 bit(int signal)
{
    return quint64(1) << (signal - 1);
}

QByteArray recordedSignals(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

Q_DECLARE_METATYPE(Starter)

class ChildSignalsTest : public QObject {
    Q_OBJECT

private:
    sigset_t m_savedMask{};
    void (*m_savedPipe)(int) = SIG_DFL;

private Q_SLOTS:
    void initTestCase()
    {
        // As the host runs: SIGTERM and SIGINT blocked to be read on the main loop, SIGPIPE ignored.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        QCOMPARE(pthread_sigmask(SIG_BLOCK, &stops, &m_savedMask), 0);
        m_savedPipe = std::signal(SIGPIPE, SIG_IGN);
        const QByteArray status = recordedSignals(QStringLiteral("/proc/self/status"));
        QCOMPARE(signalSet(status, "SigBlk").value_or(0) & (bit(SIGTERM) | bit(SIGINT)), bit(SIGTERM) | bit(SIGINT));
        QCOMPARE(signalSet(status, "SigIgn").value_or(0) & bit(SIGPIPE), bit(SIGPIPE));
    }

    void cleanupTestCase()
    {
        std::signal(SIGPIPE, m_savedPipe);
        pthread_sigmask(SIG_SETMASK, &m_savedMask, nullptr);
    }

    void startsWithCleanSignals_data()
    {
        QTest::addColumn<Starter>("starter");
        QTest::newRow("an application opened for a remote user") << Starter::workspaceLauncher;
        QTest::newRow("the Tailscale tool") << Starter::tailscaleTool;
    }

    void startsWithCleanSignals()
    {
        QFETCH(Starter, starter);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString script = folder.filePath(QStringLiteral("child"));
        const QString recorded = script + QStringLiteral(".signals");
        {
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The shell changes neither, and the program it becomes keeps them
            // (the shell's own status would show what it blocks while it starts a command).
            file.write("#!/bin/sh\n"
                       "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$0.signals\"\n");
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }

        switch (starter) {
        case Starter::workspaceLauncher: {
            DesktopWorkspaceLauncher launcher([] { return true; });
            QVERIFY(launcher.openApplication(script));
            break;
        }
        case Starter::tailscaleTool: {
            TailscaleTool::Settings settings;
            settings.searchPaths = {script};
            settings.outputDirectory = folder.path();
            // What the tool printed does not matter here, only that it ran.
            [[maybe_unused]] const Result<QByteArray> printed = TailscaleTool(settings).readStatus(
                QProcessEnvironment::systemEnvironment().toStringList(), [] { return false; });
            break;
        }
        }

        QByteArray status;
        QTRY_VERIFY_WITH_TIMEOUT((status = recordedSignals(recorded)).contains("SigIgn:"), kWaitMs);
        QVERIFY2(signalSet(status, "SigBlk") == std::optional<quint64>(0), status.constData());
        const std::optional<quint64> ignored = signalSet(status, "SigIgn");
        QVERIFY2(ignored, status.constData());
        QCOMPARE(*ignored & bit(SIGPIPE), quint64(0));
    }
};

QTEST_GUILESS_MAIN(ChildSignalsTest)
#include "tst_ChildSignals.moc"
