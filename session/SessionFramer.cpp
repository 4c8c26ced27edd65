/*
 * Cuts a byte stream into whole messages and builds the outgoing frames. An unfinished frame stays
 * buffered between calls, so the chunks of one stream must reach the same object in order.
 */
#include "session/SessionFramer.h"

#include <QtEndian>

Result<QList<SessionMessage>> SessionFramer::append(QByteArrayView chunk)
{
    if (m_buffer.size() + chunk.size() > kReceiveBufferLimit)
        return TessalError{QStringLiteral("Session receive limit exceeded")};

    const qsizetype previousSize = m_buffer.size();
    m_buffer.append(chunk);

    QList<SessionMessage> messages;
    qsizetype offset = 0;
    // Truncating restores the old buffer only because consumed frames are removed after the loop,
    // not inside it.
    const auto failWith = [&](TessalError error) {
        m_buffer.truncate(previousSize);
        return Result<QList<SessionMessage>>(std::move(error));
    };

    while (m_buffer.size() - offset >= kHeaderBytes) {
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + offset);
        // Checked before waiting for the body, so a bad length fails on its four header bytes
        // alone.
        if (length == 0 || length > kMaximumMessageBytes)
            return failWith(TessalError{QStringLiteral("Invalid session message length")});
        if (m_buffer.size() - offset < kHeaderBytes + qsizetype(length))
            break;
        auto message = SessionMessage::decode(QByteArrayView(m_buffer).sliced(offset + kHeaderBytes, length));
        if (!message)
            return failWith(message.error());
        messages.append(std::move(message).value());
        offset += kHeaderBytes + qsizetype(length);
    }

    // With two 10-byte messages and 3 further bytes buffered, offset is 28 and the 3 bytes stay.
    m_buffer.remove(0, offset);
    return messages;
}

QByteArray SessionFramer::frame(QByteArrayView json)
{
    QByteArray framed(kHeaderBytes + json.size(), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(json.size()), framed.data());
    std::copy(json.begin(), json.end(), framed.begin() + kHeaderBytes);
    return framed;
}
