#pragma once

#include <memory>

typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

// A BIO on a non-blocking socket that writes with MSG_NOSIGNAL: OpenSSL's own
// socket BIO uses write(), which raises SIGPIPE and kills the process when the
// peer has gone. The method table is shared by every BIO made from it and must
// outlive them, so each owner of such a BIO keeps the table alive too.
//
// Any thread; the BIO does not own the descriptor.
class SocketBio {
public:
    using Method = std::shared_ptr<const BIO_METHOD>;

    // Nothing when OpenSSL cannot allocate the table.
    static Method method();
    // A BIO on fd, or null.
    static BIO* create(const Method& method, int fd);
};
