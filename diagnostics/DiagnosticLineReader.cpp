#include "diagnostics/DiagnosticLineReader.h"

namespace {

const QByteArray kHello = QByteArrayLiteral("TESSAL HELLO 1");

} // namespace

DiagnosticLineReader::Outcome DiagnosticLineReader::append(QByteArrayView chunk)
{
    // Checked before the bytes are kept, so the buffer never holds more than its limit.
    if (m_buffer.size() + chunk.size() >= kMaximumReceiveBytes) {
        reset();
        return Outcome::tooLarge;
    }
    m_buffer.append(chunk);

    const qsizetype lineEnd = m_buffer.indexOf('\n');
    if (lineEnd < 0) {
        if (m_handshaken && !m_buffer.isEmpty()) {
            reset();
            return Outcome::unexpectedData;
        }
        return Outcome::waiting;
    }
    const bool isHello = QByteArrayView(m_buffer).first(lineEnd) == kHello;
    // Anything after the hello in the same read means the client did not wait for the reply.
    const bool more = m_buffer.size() > lineEnd + 1;
    if (m_handshaken || !isHello || more) {
        reset();
        return Outcome::mismatch;
    }
    m_buffer.clear();
    m_handshaken = true;
    return Outcome::hello;
}

void DiagnosticLineReader::reset()
{
    m_buffer.clear();
    m_handshaken = false;
}
