/*
 * Cuts incoming chunks at line feeds, gathering text in one buffer so that a line spread over
 * several chunks comes out whole.
 */
#include "sys/line_assembler.h"

namespace agent::sys {

void LineAssembler::Feed(std::string_view chunk, const LineHandler& onLine) {
  for (;;) {
    const size_t end = chunk.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(chunk);
      return;
    }
    partial_.append(chunk.substr(0, end));
    chunk.remove_prefix(end + 1);
    handOver(onLine);
  }
}

void LineAssembler::Flush(const LineHandler& onLine) {
  if (!partial_.empty()) {
    handOver(onLine);
  }
}

void LineAssembler::Clear() {
  partial_.clear();
  if (partial_.capacity() > kKeptCapacity) {
    // clear() keeps the allocation; swapping with a temporary releases it.
    std::string().swap(partial_);
  }
}

void LineAssembler::handOver(const LineHandler& onLine) {
  // Checked on the joined line, so "\r" and "\n" may arrive in different chunks.
  if (!partial_.empty() && partial_.back() == '\r') {
    partial_.pop_back();
  }
  // The handler's view points into partial_, which is emptied right after, so the text must be
  // copied to outlive the call.
  onLine(partial_);
  Clear();
}

}  // namespace agent::sys
