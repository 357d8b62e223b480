#include "cache/spill_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "cache/spill_names.h"
#include "common/errno_text.h"
#include "config/config.h"
#include "log/log.h"
#include "proto/json.h"

namespace agent::cache {
namespace {

// Whole lines are handed to write(2) in pieces of about this size.
constexpr std::size_t kWriteChunkBytes = 64 * 1024;

// What a write of a run of lines achieved: the bytes that reached the file
// and, when it stopped short, why.
struct WriteOutcome {
  std::size_t written = 0;
  Status status;
};

WriteOutcome writeAll(const WriteFn& write, int fd, std::string_view data) {
  WriteOutcome out;
  while (out.written < data.size()) {
    ssize_t n = write(fd, data.data() + out.written, data.size() - out.written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      out.status = Error{n < 0 ? "write: " + ErrnoText(errno) : std::string("write: no byte written")};
      return out;
    }
    out.written += static_cast<std::size_t>(n);
  }
  return out;
}

// Ends the last line of the file with a line feed when it has none. The torn
// line is ended rather than cut off: the file stays append-only, a line that
// lost only its line feed is whole again and is resent, and any other torn
// line is counted as undecodable by the resender instead of vanishing unseen.
Status endTornLine(const WriteFn& write, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Error{"fstat: " + ErrnoText(errno)};
  }
  if (st.st_size == 0) {
    return {};
  }
  char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1) {
    return Error{"read last byte: " + ErrnoText(errno)};
  }
  if (last == '\n') {
    return {};
  }
  return writeAll(write, fd, "\n").status;
}

std::string jsonOf(const MetricValue& value) {
  std::string out;
  proto::AppendJson(value, out);
  return out;
}

// Clears the writing mark of a file when the write ends, however it ends.
class WritingMark {
 public:
  WritingMark(FileStateMap& states, std::string name) : states_(states), name_(std::move(name)) {
    if (!name_.empty()) {
      states_.ModifyFileState(name_, FileOperate::Lock);
    }
  }
  ~WritingMark() {
    if (!name_.empty()) {
      states_.ModifyFileState(name_, FileOperate::UnLock);
    }
  }
  WritingMark(const WritingMark&) = delete;
  WritingMark& operator=(const WritingMark&) = delete;

 private:
  FileStateMap& states_;
  std::string name_;
};

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status CreateFile(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error{"open " + fileName + ": " + ErrnoText(errno)};
  }
  ::close(fd);
  return {};
}

ssize_t SystemWrite(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

int64_t StoreThroughBuff(const std::string& path, const Batch& pbArr, FileStateMap& states, const WriteFn& write) {
  auto slash = path.rfind('/');
  WritingMark mark(states, slash == std::string::npos ? path : path.substr(slash + 1));

  // Read as well as write: the last byte tells whether the last line is torn.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: %s\n",
                ("open " + path + ": " + ErrnoText(errno)).c_str());
    return 0;
  }

  int64_t written = 0;
  std::string buffer;
  buffer.reserve(kWriteChunkBytes + 4096);
  std::size_t chunkBegin = 0;  // first value of the lines in `buffer`
  // Whether the file may end in a torn line: at first, and after a failed write.
  bool mayBeTorn = true;

  auto flush = [&](std::size_t chunkEnd) {
    WriteOutcome outcome;
    if (mayBeTorn) {
      outcome.status = endTornLine(write, fd);
    }
    if (outcome.status.ok()) {
      outcome = writeAll(write, fd, buffer);
    }
    // A value counts as written once its line feed reached the file; JSON
    // text holds no raw line feed, so the lines written are the feeds written.
    const auto whole = static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + outcome.written, '\n'));
    written += static_cast<int64_t>(whole);
    mayBeTorn = !outcome.status.ok();
    for (std::size_t i = chunkBegin + whole; i < chunkEnd; ++i) {
      log::ERRORF("[cache][storeThroughBuff] Write data: %s error: %s\n", pbArr[i] ? jsonOf(*pbArr[i]).c_str() : "",
                  outcome.status.error().message.c_str());
    }
    buffer.clear();
    chunkBegin = chunkEnd;
  };

  for (std::size_t i = 0; i < pbArr.size(); ++i) {
    // A value without a JSON form (a non-finite reading) leaves an empty line.
    if (pbArr[i]) {
      proto::AppendJson(*pbArr[i], buffer);
    }
    buffer.push_back('\n');
    if (buffer.size() >= kWriteChunkBytes) {
      flush(i + 1);
    }
  }
  if (!buffer.empty()) {
    flush(pbArr.size());
  }
  ::close(fd);
  return written;
}

SpillWriter::SpillWriter(const DeliveryEnv& env, FileStateMap& states, WriteFn write)
    : env_(env), states_(states), write_(std::move(write)) {}

std::string SpillWriter::getDataFileName(const std::string& dataDir) {
  const int64_t now = env_.NowSeconds();
  const int64_t splitTime = env_.config->Get()->Resend().splittime;

  if (!PathExists(dataDir)) {
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (ec) {
      log::ERRORF("[cache][getDataFileName] Create directory: %s, err: %s\n", dataDir.c_str(), ec.message().c_str());
      return "";
    }
  }
  auto names = ListDir(dataDir);
  if (!names.ok()) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: %s\n", names.error().message.c_str());
    return "";
  }

  bool found = false;
  int64_t newest = 0;
  for (const DirEntry& entry : names.value()) {
    const std::string& name = entry.name;
    auto n = SpillFileSecond(entry);
    if (!n.ok()) {
      log::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %s\n", name.c_str(), n.error().message.c_str());
      continue;
    }
    if (!found || n.value() > newest) {
      newest = n.value();
      found = true;
    }
  }
  if (found && now - newest <= splitTime) {
    return std::to_string(newest);
  }

  const std::string path = dataDir + "/" + std::to_string(now);
  // A file of this very second already holds values (possible only with a
  // negative split time): append to it rather than truncate it.
  if (!PathExists(path)) {
    Status created = CreateFile(path);
    if (!created.ok()) {
      log::ERRORF("[cache][getDataFileName] Create file %s err: %s\n", path.c_str(), created.error().message.c_str());
      return "";
    }
  }
  storeTimeStamp_[dataDir] = now;
  return std::to_string(now);
}

int64_t SpillWriter::startToStore(const std::string& dataFileAddr, const Batch& items) {
  if (items.empty()) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t written = store(dataFileAddr, items);
  env_.stats->SpillLostNum.fetch_add(static_cast<int64_t>(items.size()) - written);
  env_.stats->SpillWrittenNum.fetch_add(written);
  return written;
}

int64_t SpillWriter::store(const std::string& dataFileAddr, const Batch& items) {
  if (dataFileAddr.empty()) {
    log::ERRORF("[cache][startToStore] no spill directory configured, batch of %zu values lost\n", items.size());
    return 0;
  }
  const int64_t now = env_.NowSeconds();
  const int64_t splitTime = env_.config->Get()->Resend().splittime;
  const int64_t stamp = storeTimeStamp_[dataFileAddr];

  std::string name = std::to_string(stamp);
  // Marked before its age is judged: a resender that lists the directory in
  // the second after the judgement must already see the file as being written.
  WritingMark candidate(states_, stamp == 0 ? std::string() : name);
  // A directory removed behind the agent's back is created again rather than
  // the batch lost on a failed open.
  if (stamp == 0 || splitTime < now - stamp || !PathExists(dataFileAddr)) {
    name = getDataFileName(dataFileAddr);
  }
  if (name.empty()) {
    log::ERRORF("[cache][startToStore] no spill file in %s, batch of %zu values lost\n", dataFileAddr.c_str(),
                items.size());
    return 0;
  }
  return StoreThroughBuff(dataFileAddr + "/" + name, items, states_, write_);
}

}  // namespace agent::cache
