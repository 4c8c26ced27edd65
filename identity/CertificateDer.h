#pragma once

#include <QByteArray>

typedef struct x509_st X509;

// The DER bytes of an OpenSSL certificate object, empty when it cannot be encoded.
QByteArray certificateDer(X509* certificate);
