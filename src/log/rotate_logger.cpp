#include "log/rotate_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/errno_text.h"
#include "log/file_name.h"
#include "log/file_writer.h"
#include "log/line_format.h"

namespace agent::log {
namespace {

// One line in a hundred pays for a size query; the others only check that the name
// they would be written under still exists.
constexpr uint64_t kSizeCheckEvery = 100;

std::string SysError(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + ErrnoText(errno);
}

Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    errno = ENOTDIR;
    return Error{SysError("mkdir", dir)};
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = MakeDirs(dir.substr(0, slash)); !parent.ok()) {
      return parent;
    }
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return Error{SysError("mkdir", dir)};
  }
  return {};
}

// The file of today's set that was written last: names are taken in ascending byte
// order so that, on equal modification seconds, the later name wins.
struct Newest {
  std::string path;
  int64_t size = 0;
};

std::optional<Newest> FindNewest(const std::string& todayPrefix) {
  const size_t slash = todayPrefix.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : todayPrefix.substr(0, slash);
  const std::string start = slash == std::string::npos ? todayPrefix : todayPrefix.substr(slash + 1);

  std::vector<std::string> names;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (name.substr(0, start.size()) == start) {
        names.emplace_back(name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());

  std::optional<Newest> best;
  int64_t bestMtime = 0;
  for (const std::string& name : names) {
    const std::string path = parent + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) {
      continue;
    }
    if (!best || st.st_mtim.tv_sec >= bestMtime) {
      best = Newest{path, static_cast<int64_t>(st.st_size)};
      bestMtime = st.st_mtim.tv_sec;
    }
  }
  return best;
}

}  // namespace

Result<int> OpenLogFile(const std::string& dir, const std::string& name) {
  if (Status made = MakeDirs(dir); !made.ok()) {
    return made.error();
  }
  // 0666 rather than executable: log files are data; the process mask decides the rest.
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error{SysError("open", name)};
  }
  return fd;
}

Result<std::shared_ptr<RotateLogger>> RotateLogger::Open(Options options, Clock& clock) {
  if (options.dir.empty()) {
    options.dir.push_back('.');
  } else if (options.dir.size() > 1 && options.dir.back() == '/') {
    options.dir.pop_back();
  }

  const LocalDate today = ToLocalDate(clock.Now());
  int64_t idx = 0;
  if (const auto newest = FindNewest(TodayLogPrefix(options.dir, options.prefix, today))) {
    const Result<int32_t> parsed = ParseIdx(newest->path, options.dir, options.prefix, options.suffix);
    idx = parsed.ok() ? parsed.value() : 0;
    if (newest->size > options.sizeBytes) {
      ++idx;
    }
  }

  const std::string name = LogName(options.dir, options.prefix, options.suffix, idx, today);
  Result<int> fd = OpenLogFile(options.dir, name);
  if (!fd.ok()) {
    return fd.error();
  }
  std::shared_ptr<RotateLogger> logger(new RotateLogger(std::move(options), clock, idx));
  logger->currentName_ = name;
  logger->writer_ = FileWriter::Start(fd.value());
  return logger;
}

RotateLogger::RotateLogger(Options options, Clock& clock, int64_t idx)
    : options_(std::move(options)), clock_(clock), level_(options_.level), idx_(idx) {}

RotateLogger::~RotateLogger() { Stop(); }

bool RotateLogger::Output(int level, std::string_view message) {
  if (stopped_.load(std::memory_order_acquire)) {
    return false;
  }
  // Formatting stays outside the lock; only the line order and the hand-off are serialised.
  const auto now = clock_.Now();
  const bool wanted = level >= level_.load(std::memory_order_relaxed);
  std::string line;
  if (wanted) {
    line = FormatLine(now, level, message);
  }

  std::lock_guard lock(mu_);
  if (stopped_.load(std::memory_order_relaxed)) {
    return false;
  }
  CheckRotate(++count_, now);
  if (wanted) {
    writer_->Enqueue(std::move(line));
  }
  return true;
}

void RotateLogger::CheckRotate(uint64_t count, std::chrono::system_clock::time_point now) {
  if (count % kSizeCheckEvery != 0) {
    // After midnight the name carries the new date and does not exist yet; a file
    // deleted from outside does not exist either: both get a fresh file.
    const std::string name = LogName(options_.dir, options_.prefix, options_.suffix, idx_, ToLocalDate(now));
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) {
      SwitchTo(name);
    }
    return;
  }
  struct stat st {};
  if (::fstat(writer_->fd(), &st) != 0) {
    return;
  }
  if (st.st_nlink == 0) {
    // Deleted from outside: a line written to it now would be lost.
    SwitchTo(LogName(options_.dir, options_.prefix, options_.suffix, idx_, ToLocalDate(now)));
    return;
  }
  if (st.st_size < options_.sizeBytes) {
    return;
  }
  // The index is kept even when the open fails, so the next size check moves on.
  ++idx_;
  SwitchTo(LogName(options_.dir, options_.prefix, options_.suffix, idx_, ToLocalDate(now)));
}

void RotateLogger::SwitchTo(const std::string& name) {
  Result<int> fd = OpenLogFile(options_.dir, name);
  if (!fd.ok()) {
    return;  // writing stays on the current file; write problems are not reported
  }
  // Lines are queued under mu_, so none reaches the old writer after Stop: it drains
  // what it holds and closes while the new one takes the following lines.
  std::shared_ptr<FileWriter> old = std::move(writer_);
  writer_ = FileWriter::Start(fd.value());
  currentName_ = name;
  old->Stop();
}

void RotateLogger::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  writer_->Stop();
}

int64_t RotateLogger::Index() const {
  std::lock_guard lock(mu_);
  return idx_;
}

std::string RotateLogger::CurrentName() const {
  std::lock_guard lock(mu_);
  return currentName_;
}

}  // namespace agent::log
