/*
 * Splits the bytes arriving on a descriptor into text lines. Each notifier activation does one
 * read, take looks for newlines and keeps an unfinished line in m_line until a later read
 * completes it, and emitLine decodes the line and signals it.
 */
#include "terminal/LineReader.h"

#include <array>
#include <utility>
#include <cerrno>

#include <unistd.h>

namespace {

constexpr qsizetype kReadBytes = 4096;

} // namespace

LineReader::LineReader(int descriptor, QObject* parent)
    : QObject(parent)
    , m_descriptor(descriptor)
    , m_notifier(descriptor, QSocketNotifier::Read)
{
    connect(&m_notifier, &QSocketNotifier::activated, this, &LineReader::readAvailable);
}

void LineReader::readAvailable()
{
    std::array<char, kReadBytes> buffer;
    const ssize_t count = ::read(m_descriptor, buffer.data(), buffer.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (count <= 0) {
        // A descriptor at its end stays readable, so the notifier would otherwise fire without
        // pause. A last line without a newline is still delivered before ended.
        m_notifier.setEnabled(false);
        if (!m_line.isEmpty())
            emitLine();
        Q_EMIT ended();
        return;
    }
    take(QByteArrayView(buffer.data(), count));
}

void LineReader::take(QByteArrayView bytes)
{
    for (const char byte : bytes) {
        if (byte == '\n') {
            if (!m_droppingRest)
                emitLine();
            m_droppingRest = false;
            m_line.clear();
        } else if (!m_droppingRest) {
            m_line.append(byte);
            // The cut line goes out at once. The flag then swallows bytes up to the newline, which
            // emits nothing more.
            if (m_line.size() == kMaximumLineBytes) {
                emitLine();
                m_droppingRest = true;
            }
        }
    }
}

void LineReader::emitLine()
{
    QByteArray line = std::exchange(m_line, {});
    if (line.endsWith('\r'))
        line.chop(1);
    Q_EMIT lineRead(QString::fromUtf8(line));
}
