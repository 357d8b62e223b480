/*
 * Checks the buffer that turns chunks of arbitrary size into whole lines. Feed passes each
 * finished line to a handler and keeps the remainder, Flush hands over that remainder, and Clear
 * drops it. The tests also watch the buffer's capacity, which must shrink again after a huge line.
 */
#include "sys/line_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::sys {
namespace {

struct Collected {
  std::vector<std::string> lines;
  LineAssembler::LineHandler handler() {
    // The handler keeps a pointer to this object, so the object must outlive every use of it.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(LineAssembler, JoinsChunksIntoWholeLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string flushed;  // what Flush hands over afterwards
  } cases[] = {
      {"one chunk", {"a\nb\r\nc\n"}, {"a", "b", "c"}, ""},
      {"a line across chunks", {"ha", "lf and", " rest\nnext"}, {"half and rest"}, "next"},
      {"line end split from its carriage return", {"x\r", "\n"}, {"x"}, ""},
      {"empty lines", {"\n\n"}, {"", ""}, ""},
      {"last line without its end", {"tail\r"}, {}, "tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineAssembler assembler;
    Collected got;
    for (const std::string& chunk : c.chunks) assembler.Feed(chunk, got.handler());
    EXPECT_EQ(got.lines, c.lines);
    // Cleared so that the next comparison sees only what Flush adds.
    got.lines.clear();
    assembler.Flush(got.handler());
    // With nothing left over, Flush must not call the handler at all, rather than pass it an empty
    // line.
    EXPECT_EQ(got.lines, c.flushed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.flushed});
  }
}

// A line of 8 MiB, fed as the follower reads, in 64 KiB chunks.
TEST(LineAssembler, GivesBackTheBufferOfAHugeLineOnceItIsHandled) {
  const std::string chunk(64 * 1024, 'x');
  const size_t chunks = 128;
  struct Case {
    const char* name;
    void (*end)(LineAssembler& assembler, Collected& got);
    size_t lines;
  } cases[] = {
      {"handled at its line end", [](LineAssembler& a, Collected& got) { a.Feed("\nshort\n", got.handler()); }, 2},
      {"handed over at the end of its file", [](LineAssembler& a, Collected& got) { a.Flush(got.handler()); }, 1},
      {"dropped when the file was truncated", [](LineAssembler& a, Collected&) { a.Clear(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineAssembler assembler;
    Collected got;
    // 128 chunks of 64 KiB without a line end make 8 MiB, all of which has to stay buffered.
    for (size_t i = 0; i < chunks; ++i) assembler.Feed(chunk, got.handler());
    EXPECT_GE(assembler.Capacity(), chunks * chunk.size());
    c.end(assembler, got);
    ASSERT_EQ(got.lines.size(), c.lines);
    if (c.lines > 0) EXPECT_EQ(got.lines[0].size(), chunks * chunk.size());
    EXPECT_LE(assembler.Capacity(), LineAssembler::kKeptCapacity);
  }

  // An ordinary line keeps its buffer for the next one.
  LineAssembler assembler;
  Collected got;
  // 100 KiB is below the limit for keeping the buffer, so its capacity survives the line.
  assembler.Feed(std::string(100 * 1024, 'y') + "\n", got.handler());
  EXPECT_GE(assembler.Capacity(), 100u * 1024);
}

}  // namespace
}  // namespace agent::sys
