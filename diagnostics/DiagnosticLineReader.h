#pragma once

#include <QByteArray>
#include <QByteArrayView>

// What the diagnostic endpoint makes of the bytes a client sends: exactly one
// hello line, "TESSAL HELLO 1" ending in a single line feed, and after it
// nothing at all. Holds the bytes of an incomplete line, never more than
// kMaximumBufferedBytes.
//
// A value without I/O, so that every byte sequence can be tried on it.
class DiagnosticLineReader {
public:
    // A buffer reaching this many bytes without a complete exchange is refused.
    static constexpr qsizetype kMaximumReceiveBytes = 257;
    static constexpr qsizetype kMaximumBufferedBytes = kMaximumReceiveBytes - 1;

    enum class Outcome {
        waiting,        // no complete line yet
        hello,          // the hello arrived: reply now
        tooLarge,       // too many bytes without a line end
        mismatch,       // a wrong line, a second line, or bytes right behind the hello
        unexpectedData, // bytes after the hello was answered
    };

    // Takes the next received bytes. After any outcome but waiting and hello
    // the connection ends; the reader is then reset.
    Outcome append(QByteArrayView chunk);
    void reset();

    qsizetype bufferedBytes() const { return m_buffer.size(); }
    bool handshaken() const { return m_handshaken; }

private:
    QByteArray m_buffer;
    bool m_handshaken = false;
};
