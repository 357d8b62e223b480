#pragma once

// Joins the chunks read from a text file into whole lines for the file
// follower. A line is handed over without its "\n" (or "\r\n") however long
// it is; the buffer it was assembled in is given back once the line is
// handled when it grew past kKeptCapacity, so that one huge line does not
// keep its memory for as long as the follower runs.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace agent::sys {

class LineAssembler {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  // What the buffer may keep between lines: room for any ordinary log line.
  static constexpr size_t kKeptCapacity = size_t{1} << 20;

  // Hands every line that `chunk` completes to `onLine`; the rest waits for
  // the next chunk.
  void Feed(std::string_view chunk, const LineHandler& onLine);
  // Hands over the text after the last line end as a line of its own (the
  // last line of a file that ended without one); nothing when there is none.
  void Flush(const LineHandler& onLine);
  // Drops the text after the last line end.
  void Clear();

  // The bytes the buffer holds on to between lines.
  size_t Capacity() const { return partial_.capacity(); }

 private:
  void handOver(const LineHandler& onLine);

  std::string partial_;
};

}  // namespace agent::sys
