#include <malloc.h>

#include "agent/agent.h"

namespace {

// glibc gives each thread that meets a locked arena a new one, up to eight per
// core. The agent's threads mostly sleep and allocate little, but each arena
// they spread over keeps its own free chunks, so the heap grew without
// growing in use. Two arenas keep the heap flat and still spare the request
// handlers a single lock.
constexpr int kMallocArenas = 2;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread is started.
  mallopt(M_ARENA_MAX, kMallocArenas);
  return agent::Main(argc, argv);
}
