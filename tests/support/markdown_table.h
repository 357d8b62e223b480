#pragma once

// The rows of the Markdown tables of a document that have a given header, so
// a test can hold a reference page to what the code does.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace agent::testing {

struct TableRow {
  int line = 0;                    // 1-based line of the row in the document
  std::vector<std::string> cells;  // trimmed, as written (backquotes kept)
};

// The body rows of every table whose header line is exactly `header` (for
// example "| Key | Type |"), in document order. Cells are split at "|"; a row
// whose cell count differs from the header's, or a header without its
// "|---|" line, is an error naming the line.
Result<std::vector<TableRow>> TableRows(std::string_view markdown, std::string_view header);

// The text between the backquotes of a cell that is exactly one code span
// ("`sys.host.cpu.usage`"), or an error.
Result<std::string> CodeSpan(std::string_view cell);

// The code spans of a cell that lists them separated by commas ("`a`, `b`");
// "none" is the empty list.
Result<std::vector<std::string>> CodeSpanList(std::string_view cell);

}  // namespace agent::testing
