/*
 * Connects OpenSSL's BIO interface to a socket through send() and recv(). method() builds the
 * table of callbacks, and create() makes a BIO from it and stores the descriptor there for the
 * callbacks to use. A call that would block sets a retry flag, from which SSL_get_error() derives
 * its "want read" or "want write".
 */
#include "platform/linux/SocketBio.h"

#include <openssl/bio.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace {

int descriptor(BIO* bio)
{
    // The descriptor number itself is stored in the data pointer, so there is no allocation to
    // free.
    return int(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool retryable(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int writeBytes(BIO* bio, const char* data, size_t length, size_t* written)
{
    // A retry flag left from an earlier call would make a real error look like a wait.
    BIO_clear_retry_flags(bio);
    const ssize_t result = ::send(descriptor(bio), data, length, MSG_NOSIGNAL);
    if (result < 0) {
        if (retryable(errno))
            BIO_set_retry_write(bio);
        return 0;
    }
    *written = size_t(result);
    return 1;
}

int readBytes(BIO* bio, char* data, size_t length, size_t* read)
{
    BIO_clear_retry_flags(bio);
    const ssize_t result = ::recv(descriptor(bio), data, length, 0);
    if (result < 0) {
        if (retryable(errno))
            BIO_set_retry_read(bio);
        return 0;
    }
    // 0 with no retry flag is the peer's end of stream.
    *read = size_t(result);
    return result > 0 ? 1 : 0;
}

long control(BIO*, int command, long, void*)
{
    // TLS flushes after each flight; the socket has nothing to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int createBio(BIO* bio)
{
    // OpenSSL refuses to read or write a BIO that is not initialised; create() raises the flag
    // once the descriptor is stored.
    BIO_set_init(bio, 0);
    return 1;
}

} // namespace

SocketBio::Method SocketBio::method()
{
    BIO_METHOD* table = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "nosignal socket");
    if (!table)
        return nullptr;
    if (BIO_meth_set_write_ex(table, writeBytes) != 1 || BIO_meth_set_read_ex(table, readBytes) != 1
        || BIO_meth_set_ctrl(table, control) != 1 || BIO_meth_set_create(table, createBio) != 1) {
        // The table has no shared owner yet, so this path frees it by hand.
        BIO_meth_free(table);
        return nullptr;
    }
    return Method(table, [](const BIO_METHOD* owned) { BIO_meth_free(const_cast<BIO_METHOD*>(owned)); });
}

BIO* SocketBio::create(const Method& method, int fd)
{
    if (!method)
        return nullptr;
    BIO* bio = BIO_new(method.get());
    if (!bio)
        return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(std::intptr_t(fd)));
    BIO_set_init(bio, 1);
    return bio;
}
