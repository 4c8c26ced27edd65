#include "tailnet/TailscaleTool.h"

#include "common/ChildSignals.h"
#include "common/PlatformTexts.h"
#include "tailnet/Snapshot.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace {

const QString kOutputFileMessage = QStringLiteral("Could not read Tailscale status.");
const QString kTimedOutMessage = QStringLiteral("Tailscale did not respond. Open Tailscale and try Refresh.");
const QString kFailedMessage = QStringLiteral("Could not read Tailscale status. Open Tailscale and try Refresh.");
// What the tool prints instead of a status when its desktop part cannot start.
constexpr QByteArrayView kGuiFailurePrefix("The Tailscale GUI failed to start:");
const QByteArray kCliVariable = QByteArrayLiteral("TAILSCALE_BE_CLI");

// Takes the number as an argument, so errno is read before a later call can overwrite it.
TessalError platformError(int error)
{
    return TessalError{QString::fromStdString(std::generic_category().message(error))};
}

// stat follows symbolic links, so a link to a program passes. The regular-file test is needed
// because access reports X_OK for a searchable directory too.
bool isExecutableFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    return ::stat(native.constData(), &info) == 0 && S_ISREG(info.st_mode) && ::access(native.constData(), X_OK) == 0;
}

// The output file: created exclusively, readable and writable by the owner
// only, closed and removed when this goes away.
class OutputFile {
public:
    static std::unique_ptr<OutputFile> create(const QString& directory)
    {
        const QString name = QStringLiteral("tessal-status-")
            + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
        QByteArray path = QFile::encodeName(QDir(directory).filePath(name));
        // O_EXCL makes the open fail on a name that already exists instead of reusing that file.
        // O_CLOEXEC closes this descriptor in the tool, which keeps the duplicate made on its
        // standard output.
        const int descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0)
            return nullptr;
        return std::unique_ptr<OutputFile>(new OutputFile(std::move(path), descriptor));
    }

    ~OutputFile()
    {
        ::close(m_descriptor);
        ::unlink(m_path.constData());
    }
    // A copy would close the descriptor and remove the file a second time.
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int descriptor() const { return m_descriptor; }

    // Asks the open descriptor, not the path, so it sees what the child has written so far.
    Result<qint64> size() const
    {
        struct stat info {};
        if (::fstat(m_descriptor, &info) != 0)
            return platformError(errno);
        return qint64(info.st_size);
    }

    // Reads at most maximum + 1 bytes, so that a file over the limit shows as such.
    Result<QByteArray> read(qint64 maximum) const
    {
        QByteArray bytes;
        std::array<char, 65536> chunk;
        while (bytes.size() <= maximum) {
            // With a maximum of 100000 the first pass asks for 65536 bytes and the second for
            // 34465. That makes 100001, which ends the loop.
            const auto wanted = std::min<qint64>(qint64(chunk.size()), maximum + 1 - bytes.size());
            // The child shares this descriptor's file offset and has moved it to the end of its
            // output. pread takes its own offset and so starts at byte 0, where a plain read would
            // find nothing.
            const ssize_t count = ::pread(m_descriptor, chunk.data(), size_t(wanted), off_t(bytes.size()));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return platformError(errno);
            if (count == 0)
                break;
            bytes.append(chunk.data(), count);
        }
        return bytes;
    }

private:
    OutputFile(QByteArray path, int descriptor) : m_path(std::move(path)), m_descriptor(descriptor) {}

    QByteArray m_path;
    int m_descriptor;
};

// The running tool. Killed with SIGKILL and reaped when this goes away before it exited.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess()
    {
        // Once poll has reaped the child its number may belong to another process, so the flag
        // must be false by then. Waiting after the kill keeps a zombie from being left behind.
        if (m_running) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Returns 0 or the error number. Standard output goes to outputDescriptor,
    // standard error to the null device; input and working directory are ours.
    int start(const QString& program, const QStringList& environment, int outputDescriptor)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outputDescriptor, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        const QByteArray path = QFile::encodeName(program);
        QByteArray status("status");
        QByteArray json("--json");
        char* arguments[] = {const_cast<char*>(path.constData()), status.data(), json.data(), nullptr};

        QByteArrayList variables;
        for (const QString& entry : environment) {
            QByteArray variable = entry.toLocal8Bit();
            if (!variable.startsWith(kCliVariable + '='))
                variables.append(std::move(variable));
        }
        variables.append(kCliVariable + "=1");
        std::vector<char*> envp;
        for (QByteArray& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        const ChildSignals signals;
        const int error
            = ::posix_spawn(&m_pid, path.constData(), &actions, signals.spawnAttributes(), arguments, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        m_running = error == 0;
        return error;
    }

    // Nothing while it runs; its wait status once it exited (it is reaped then).
    Result<std::optional<int>> poll()
    {
        int status = 0;
        const pid_t result = ::waitpid(m_pid, &status, WNOHANG);
        // An interrupted wait counts as still running; the next poll asks again.
        if (result == 0 || (result < 0 && errno == EINTR))
            return std::optional<int>();
        // Cleared on failure as well: without a child to wait for, the destructor has nothing to
        // kill.
        m_running = false;
        if (result < 0)
            return platformError(errno);
        return std::optional<int>(status);
    }

private:
    pid_t m_pid = 0;
    bool m_running = false;
};

} // namespace

QStringList TailscaleTool::defaultSearchPaths()
{
    return {QStringLiteral("/usr/bin/tailscale"), QStringLiteral("/usr/local/bin/tailscale")};
}

// Falls back to the temporary directory when the variable is unset, empty or names something that
// is not a directory.
QString TailscaleTool::defaultOutputDirectory()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    return QDir::tempPath();
}

Result<QByteArray> TailscaleTool::readStatus(const QStringList& environment,
                                             const std::function<bool()>& isCancelled) const
{
    QString tool;
    for (const QString& path : m_settings.searchPaths) {
        if (isExecutableFile(path)) {
            tool = path;
            break;
        }
    }
    if (tool.isEmpty())
        return TessalError{PlatformTexts::tailscaleNotInstalled()};

    // Declared before the child, so the child is killed before the file is closed and removed.
    const auto file = OutputFile::create(m_settings.outputDirectory);
    if (!file)
        return TessalError{kOutputFileMessage};

    ChildProcess child;
    if (const int error = child.start(tool, environment, file->descriptor()); error != 0)
        return platformError(error);
    // The steady clock keeps the limit right when the wall clock is changed.
    const auto started = std::chrono::steady_clock::now();

    int waitStatus = 0;
    for (;;) {
        // Exit is tested first, so a tool that has finished is accepted even if cancellation or
        // the time limit falls in the same turn.
        auto exited = child.poll();
        if (!exited)
            return exited.error();
        if (exited.value()) {
            waitStatus = *exited.value();
            break;
        }
        if (isCancelled())
            return platformError(ECANCELED);
        const auto size = file->size();
        if (!size)
            return size.error();
        // Output of exactly the limit is still accepted.
        if (size.value() > kMaximumStatusBytes)
            return TessalError{kStatusSizeLimitMessage};
        if (std::chrono::steady_clock::now() - started >= m_settings.timeLimit)
            return TessalError{kTimedOutMessage};
        // The limits are tested once per interval, so a tool can overrun its time or size by about
        // what fits in one sleep.
        std::this_thread::sleep_for(m_settings.pollInterval);
    }

    // A tool ended by a signal has no exit status, so WIFEXITED comes first.
    if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0)
        return TessalError{kFailedMessage};
    // The tool may have written more between the last check in the loop and its exit.
    const auto size = file->size();
    if (!size)
        return size.error();
    if (size.value() > kMaximumStatusBytes)
        return TessalError{kStatusSizeLimitMessage};
    auto output = file->read(kMaximumStatusBytes);
    if (!output)
        return output.error();
    // Catches growth after the size check: read then returns one byte more than the limit.
    if (output.value().size() > kMaximumStatusBytes)
        return TessalError{kStatusSizeLimitMessage};
    // Reached only after exit status 0, so the exit status alone does not reveal this failure.
    if (output.value().startsWith(kGuiFailurePrefix))
        return TessalError{PlatformTexts::tailscaleGuiFailed()};
    return output;
}
