#include "sys/file_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "common/errno_text.h"

namespace agent::sys {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Every change of a name in the directory that can mean new text or another
// file behind the followed name.
constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether the events in `buf` name `name` (or were lost, so that any change may
// have happened).
bool concerns(const char* buf, ssize_t len, const std::string& name) {
  for (ssize_t at = 0; at < len;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
    if ((event->mask & IN_Q_OVERFLOW) != 0) return true;
    if (event->len > 0 && name == event->name) return true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  return false;
}

}  // namespace

FileFollower::FileFollower(std::string path, LineHandler onLine)
    : path_(std::move(path)),
      name_(std::filesystem::path(path_).filename().string()),
      onLine_(std::move(onLine)),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FileFollower::~FileFollower() {
  closeFile();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void FileFollower::Stop() {
  const uint64_t one = 1;
  if (stopFd_ >= 0) {
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof(one));
  }
}

Status FileFollower::Run() {
  if (stopFd_ < 0) return Error{"eventfd: " + ErrnoText(errno)};
  Fd notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (notify.get() < 0) return Error{"inotify_init: " + ErrnoText(errno)};
  std::string dir = std::filesystem::path(path_).parent_path().string();
  if (dir.empty()) dir = ".";
  // Watched before the first open, so no change after the open goes unseen.
  if (::inotify_add_watch(notify.get(), dir.c_str(), kWatchMask) < 0) {
    return Error{"watch " + dir + ": " + ErrnoText(errno)};
  }

  reopenIfReplaced();
  readToEnd();
  alignas(inotify_event) char events[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{notify.get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error{"poll: " + ErrnoText(errno)};
    }
    if ((fds[1].revents & POLLIN) != 0) return {};
    bool changed = false;
    for (;;) {
      ssize_t n = ::read(notify.get(), events, sizeof(events));
      if (n <= 0) break;
      changed = changed || concerns(events, n, name_);
    }
    if (changed) {
      reopenIfReplaced();
      readToEnd();
    }
  }
}

void FileFollower::reopenIfReplaced() {
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) {
    // Renamed or deleted and not yet re-created: what is still open is read on.
    return;
  }
  if (fd_ < 0) {
    openFile();
    return;
  }
  if (named.st_ino != inode_ || named.st_dev != device_) {
    readToEnd();
    // The last line of a file that was replaced ends with the file, line end or not.
    lines_.Flush(onLine_);
    closeFile();
    openFile();
    return;
  }
  struct stat open {};
  if (::fstat(fd_, &open) == 0 && open.st_size < offset_) {
    // Truncated in place: what was read is gone, the file starts anew.
    offset_ = 0;
    lines_.Clear();
    ::lseek(fd_, 0, SEEK_SET);
  }
}

void FileFollower::openFile() {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    closeFile();
    return;
  }
  inode_ = st.st_ino;
  device_ = st.st_dev;
  offset_ = 0;
  lines_.Clear();
}

void FileFollower::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileFollower::readToEnd() {
  if (fd_ < 0) return;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offset_ += n;
    lines_.Feed(std::string_view(buf, static_cast<size_t>(n)), onLine_);
  }
}

}  // namespace agent::sys
