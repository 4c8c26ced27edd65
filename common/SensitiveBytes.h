#pragma once

#include <QByteArray>

#include <utility>

// Key material that is wiped from memory when it goes. Move-only, so that
// the bytes have one holder. Fill it in place (zeroed(), then data()):
// growing a QByteArray moves its bytes and leaves the old buffer behind
// unwiped.
class SensitiveBytes {
public:
    SensitiveBytes() = default;
    // Takes the bytes over; a QByteArray still shared with another is wiped
    // only by the last of its holders.
    explicit SensitiveBytes(QByteArray&& bytes) noexcept : m_bytes(std::exchange(bytes, {})) {}
    static SensitiveBytes zeroed(qsizetype size) { return SensitiveBytes(QByteArray(size, '\0')); }

    SensitiveBytes(SensitiveBytes&& other) noexcept : m_bytes(std::exchange(other.m_bytes, {})) {}
    SensitiveBytes& operator=(SensitiveBytes&& other) noexcept;
    SensitiveBytes(const SensitiveBytes&) = delete;
    SensitiveBytes& operator=(const SensitiveBytes&) = delete;
    ~SensitiveBytes() { wipe(m_bytes); }

    const QByteArray& bytes() const { return m_bytes; }
    char* data() { return m_bytes.data(); }
    qsizetype size() const { return m_bytes.size(); }
    // Shortens in place; the bytes cut off are wiped.
    void truncate(qsizetype size);

    // Overwrites the bytes with zeros when `bytes` is their only holder, and
    // empties it either way: a holder that shares them wipes them when it is
    // the last.
    static void wipe(QByteArray& bytes);

private:
    QByteArray m_bytes;
};
