#include <openssl/crypto.h>

// Linked into every test process that runs DTLS. Such a process ends while
// GStreamer's pooled threads, which ran DTLS, are still winding down, and a
// thread that ends after OpenSSL's own clean-up at exit finds its per-thread
// state gone from OpenSSL's books and leaks it. Without that clean-up the
// state stays with OpenSSL to the end of the process, and leaks of our own
// OpenSSL objects are still reported. This must be OpenSSL's first use.
namespace {
const bool kOpensslStateKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}
