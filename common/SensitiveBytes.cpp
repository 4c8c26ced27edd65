/*
 * Clears bytes with OPENSSL_cleanse, which the compiler does not drop as a dead store, before a
 * buffer is replaced, shortened or let go.
 */
#include "common/SensitiveBytes.h"

#include <openssl/crypto.h>

SensitiveBytes& SensitiveBytes::operator=(SensitiveBytes&& other) noexcept
{
    // Assigning to itself would otherwise wipe the bytes it should keep.
    if (this != &other) {
        wipe(m_bytes);
        m_bytes = std::exchange(other.m_bytes, {});
    }
    return *this;
}

void SensitiveBytes::truncate(qsizetype size)
{
    if (size >= m_bytes.size())
        return;
    if (m_bytes.isDetached())
        OPENSSL_cleanse(m_bytes.data() + size, size_t(m_bytes.size() - size));
    m_bytes.truncate(size);
}

void SensitiveBytes::wipe(QByteArray& bytes)
{
    // data() would copy shared bytes first, and wipe only the copy.
    if (bytes.isDetached())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes = QByteArray();
}
