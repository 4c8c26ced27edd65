/*
 * Encodes a certificate with i2d_X509 into a buffer that OpenSSL allocates, then copies the bytes
 * out and frees that buffer.
 */
#include "identity/CertificateDer.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

QByteArray certificateDer(X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
        return {};
    QByteArray bytes(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return bytes;
}
