#pragma once

#include "common/Result.h"
#include "session/SessionMessage.h"

#include <QByteArray>
#include <QList>

// Frame layout on the session's byte stream, one frame per message, frames
// back to back with nothing between them:
//
//   offset 0, 4 bytes: length N, unsigned 32-bit, most significant byte first
//   offset 4, N bytes: the UTF-8 JSON text of one SessionMessage
//
// A valid N lies from 1 to 131072. SessionFramer reassembles frames from the
// connection's read chunks, bounding what it holds. A plain value; one per
// connection, replaced at every session end.
class SessionFramer {
public:
    static constexpr qsizetype kHeaderBytes = 4;
    static constexpr qsizetype kMaximumMessageBytes = 131072;
    static constexpr qsizetype kMaximumChunkBytes = 16384;
    // A complete largest frame plus one largest chunk.
    static constexpr qsizetype kReceiveBufferLimit = kHeaderBytes + kMaximumMessageBytes + kMaximumChunkBytes;

    // Adds one received chunk and returns the messages it completed, in order.
    // On failure nothing is delivered and the buffer is left as it was before
    // the call: the messages decoded earlier in the same call are discarded.
    Result<QList<SessionMessage>> append(QByteArrayView chunk);

    qsizetype bufferedBytes() const { return m_buffer.size(); }

    // The frame carrying json; the caller has checked its length.
    static QByteArray frame(QByteArrayView json);

private:
    QByteArray m_buffer;
};
