#pragma once

#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>

// Takes typed values from the front of a fuzz input; once it runs out, every
// value is zero or empty, so any input is a complete one.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : m_bytes(reinterpret_cast<const char*>(data), qsizetype(size))
    {
    }

    std::uint8_t byte()
    {
        if (m_bytes.isEmpty())
            return 0;
        const auto value = std::uint8_t(m_bytes.front());
        m_bytes = m_bytes.sliced(1);
        return value;
    }

    bool flag() { return byte() & 1; }

    // Any bit pattern, NaN and the infinities among them.
    double number()
    {
        char bits[sizeof(double)] = {};
        const qsizetype taken = std::min<qsizetype>(m_bytes.size(), sizeof bits);
        std::memcpy(bits, m_bytes.data(), size_t(taken));
        m_bytes = m_bytes.sliced(taken);
        double value = 0;
        std::memcpy(&value, bits, sizeof value);
        return value;
    }

    // UTF-8 text of up to `most` bytes, its length given by the next byte.
    QString text(qsizetype most = 255)
    {
        const qsizetype length = std::min<qsizetype>({qsizetype(byte()), most, m_bytes.size()});
        const QString value = QString::fromUtf8(m_bytes.first(length));
        m_bytes = m_bytes.sliced(length);
        return value;
    }

    QByteArrayView rest() const { return m_bytes; }

private:
    QByteArrayView m_bytes;
};
