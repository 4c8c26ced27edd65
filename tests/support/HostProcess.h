#pragma once

#include <QProcess>
#include <QTest>

#include <csignal>

#include <sys/types.h>
#include <unistd.h>

// The host program (TESSAL_HOST_BINARY) as a whole process, as the user
// service or a desktop starts it: standard input closed, its output
// gathered, killed with the test at the latest.
class HostProcess {
public:
    // Generous: the program starts under the sanitizers on a shared two-core machine.
    static constexpr int kWaitMs = 30000;

    HostProcess()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardInputFile(QProcess::nullDevice());
    }
    ~HostProcess()
    {
        m_process.kill();
        m_process.waitForFinished(kWaitMs);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // The program itself, in the test's environment or the one given.
    void start(const QStringList& arguments) { start(QProcessEnvironment::systemEnvironment(), arguments); }
    void start(const QProcessEnvironment& environment, const QStringList& arguments)
    {
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(TESSAL_HOST_BINARY), arguments);
    }

    // With the fake tool where the host looks for Tailscale: over
    // /usr/bin/tailscale where one is installed, else in a private
    // /usr/local/bin. Nothing outside the host's mount namespace changes.
    void startWithTool(const QString& tool, const QStringList& arguments,
                       const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        QStringList unshare = getuid() == 0 ? QStringList{QStringLiteral("-m")}
                                            : QStringList{QStringLiteral("-r"), QStringLiteral("-m")};
        unshare << QStringLiteral("sh") << QStringLiteral("-c")
                << QStringLiteral("set -e; if [ -e /usr/bin/tailscale ]; then mount --bind \"$1\" /usr/bin/tailscale; "
                                  "else mount -t tmpfs tmpfs /usr/local/bin; cp \"$1\" /usr/local/bin/tailscale; "
                                  "fi; shift; exec \"$@\"")
                << QStringLiteral("sh") << tool << QStringLiteral(TESSAL_HOST_BINARY) << arguments;
        // unshare and sh exec the host: the process is the host's.
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral("unshare"), unshare);
    }

    // Whether the output shows the text within the wait.
    bool saw(const char* text, int waitMs = kWaitMs)
    {
        return QTest::qWaitFor([&] { return (m_output += m_process.readAll()).contains(text); }, waitMs);
    }

    bool signal(int number) { return ::kill(pid_t(m_process.processId()), number) == 0; }
    bool terminate() { return signal(SIGTERM); }

    QProcess& process() { return m_process; }
    const char* output()
    {
        m_output += m_process.readAll();
        return m_output.constData();
    }

private:
    QProcess m_process;
    QByteArray m_output;
};
