// The least any agent on this host must do every second, as a yardstick for
// the agent's own cost: re-read /proc/stat and /proc/diskstats once a second
// (the rate sampler) and keep a ZooKeeper session with a 3-second timeout
// (the client's pings). Nothing else: no collection, no delivery, no API.
//
//     floor_reference HOSTS
//
// bench/overhead.py compiles and runs it beside the agent.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

static volatile sig_atomic_t stopping = 0;

static void onStop(int sig) { (void)sig; stopping = 1; }

static void watcher(zhandle_t* zh, int type, int state, const char* path, void* ctx) {
  (void)zh, (void)type, (void)state, (void)path, (void)ctx;
}

// Reads `path` whole and sums its numbers, so the parse is paid as the
// sampler pays it; the sum keeps the work from being optimised away.
static unsigned long long readNumbers(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long sum = 0;
  for (char* p = buf; *p;) {
    if (*p >= '0' && *p <= '9') {
      sum += strtoull(p, &p, 10);
    } else {
      ++p;
    }
  }
  return sum;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s HOSTS\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, onStop);
  signal(SIGINT, onStop);
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  zhandle_t* zh = zookeeper_init(argv[1], watcher, 3000, NULL, NULL, 0);
  if (!zh) {
    perror("zookeeper_init");
    return 1;
  }
  static char buf[1 << 16];
  volatile unsigned long long sink = 0;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!stopping) {
    sink += readNumbers("/proc/stat", buf, sizeof buf);
    sink += readNumbers("/proc/diskstats", buf, sizeof buf);
    next.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR && !stopping) {
    }
  }
  zookeeper_close(zh);
  return 0;
}
