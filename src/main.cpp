#include <malloc.h>
#include <openssl/ssl.h>

#include "agent/agent.h"

namespace {

// The agent makes no TLS connection: its gRPC channels use insecure
// credentials and its HTTP API is plain. Debian's libcpp-httplib is built with
// TLS support all the same, and its static initializer sets OpenSSL up when
// the library is loaded: it reads openssl.cnf, registers every cipher and
// digest and loads the error strings, which keeps about 1.7 MiB of libcrypto
// resident for nothing.
//
// OpenSSL runs each of those steps once per process, and a step claimed as
// not wanted counts as run. The executable's pre-initializers run before any
// library's initializer, so the steps are claimed here first and httplib's
// request finds them done. Were TLS ever used, libssl would still fetch its
// algorithms from the default provider; only error texts would read as codes.
void skipUnusedOpenSslSetup() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS |
                       OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS,
                   nullptr);
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kSkipUnusedOpenSslSetup)() = skipUnusedOpenSslSetup;

// glibc gives each thread that meets a locked arena a new one, up to eight per
// core. The agent's forty-odd threads mostly sleep and allocate little, but
// each arena they spread over keeps its own free chunks, so the heap grew by
// some 200 KiB a minute without growing in use. Two arenas keep the heap flat
// and still spare the HTTP handlers a single lock.
constexpr int kMallocArenas = 2;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread is started.
  mallopt(M_ARENA_MAX, kMallocArenas);
  return agent::Main(argc, argv);
}
