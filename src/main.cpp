#include <malloc.h>
#include <openssl/ssl.h>

#include "agent/agent.h"

namespace {

// Debian's libcpp-httplib is built with TLS support, and its static
// initializer sets OpenSSL up in full when the library is loaded, among other
// things registering every cipher by name and loading the text of every error
// code: about 0.8 MiB that stays resident. The agent's only TLS use is the
// reachability check of an https "wget" address, which needs neither: libssl
// fetches its ciphers from the provider, and no error text is ever printed.
// (The digests by name and openssl.cnf stay: certificate checks and the
// system's TLS policy depend on them.)
//
// OpenSSL runs each setup step once per process, and a step claimed as not
// wanted counts as run. The executable's pre-initializers run before any
// library's initializer, so these steps are claimed here first and httplib's
// request finds them done.
void skipUnusedOpenSslSetup() {
  OPENSSL_init_ssl(
      OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS,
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
