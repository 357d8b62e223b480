/*
 * Walks Markdown text line by line with a three-state machine and returns the body rows under a
 * wanted header. Lines are cut by cellsOf, whose empty result means "not a table row". Cells
 * arrive trimmed, and a caller can pass one on to CodeSpan or CodeSpanList to unwrap its
 * backquotes. Malformed input comes back as an Error, and nothing is kept between calls.
 */
#include "support/markdown_table.h"

#include <cstddef>

namespace agent::testing {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The cells of "| a | b |"; nothing when the line is not a table row.
std::vector<std::string> cellsOf(std::string_view line) {
  line = trim(line);
  // The size check keeps a lone "|" from serving as both the opening and the closing bar.
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return {};
  line = line.substr(1, line.size() - 2);
  std::vector<std::string> cells;
  // Empty cells count: "| a | |" gives "a" and "", and even "||" gives one cell, so a table row
  // never yields an empty vector.
  for (;;) {
    std::size_t bar = line.find('|');
    cells.emplace_back(trim(line.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return cells;
}

bool isRule(const std::vector<std::string>& cells) {
  if (cells.empty()) return false;
  // Colons pass because they mark alignment, as in ":---:".
  for (const std::string& cell : cells) {
    if (cell.size() < 3 || cell.find_first_not_of("-:") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<TableRow>> TableRows(std::string_view markdown, std::string_view header) {
  const std::size_t columns = cellsOf(header).size();
  std::vector<TableRow> rows;
  enum class State { kOutside, kRule, kBody } state = State::kOutside;
  int number = 0;
  while (!markdown.empty()) {
    std::size_t end = markdown.find('\n');
    std::string_view line = markdown.substr(0, end);
    // A last line without a newline takes all that is left, which ends the loop.
    markdown.remove_prefix(end == std::string_view::npos ? markdown.size() : end + 1);
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    switch (state) {
      case State::kOutside:
        if (trim(line) == trim(header)) state = State::kRule;
        break;
      case State::kRule:
        if (!isRule(cellsOf(line)) || cellsOf(line).size() != columns) {
          return Error{where + "the header is not followed by a |---| line of " + std::to_string(columns) + " cells"};
        }
        state = State::kBody;
        break;
      case State::kBody: {
        std::vector<std::string> cells = cellsOf(line);
        // The line that ends a table is not compared with the header.
        if (cells.empty()) {
          state = State::kOutside;
          break;
        }
        if (cells.size() != columns) {
          return Error{where + "a row of " + std::to_string(cells.size()) + " cells in a table of " +
                       std::to_string(columns)};
        }
        rows.push_back({number, std::move(cells)});
        break;
      }
    }
  }
  // Text that stops right after a header never enters the kRule case, so it is caught here.
  if (state == State::kRule) return Error{"the last header is not followed by a |---| line"};
  return rows;
}

Result<std::string> CodeSpan(std::string_view cell) {
  cell = trim(cell);
  // Three characters is one between two backquotes, so "``" is refused; the inner search refuses
  // "`a` `b`".
  if (cell.size() < 3 || cell.front() != '`' || cell.back() != '`' ||
      cell.substr(1, cell.size() - 2).find('`') != std::string_view::npos) {
    return Error{"not one code span: \"" + std::string(cell) + "\""};
  }
  return std::string(cell.substr(1, cell.size() - 2));
}

Result<std::vector<std::string>> CodeSpanList(std::string_view cell) {
  std::vector<std::string> spans;
  cell = trim(cell);
  if (cell == "none") return spans;
  for (;;) {
    std::size_t comma = cell.find(',');
    // CodeSpan trims each piece, so the blank in "`a`, `b`" does no harm. An empty cell or a
    // trailing comma leaves an empty piece, which is an error.
    Result<std::string> span = CodeSpan(cell.substr(0, comma));
    if (!span.ok()) return span.error();
    spans.push_back(std::move(span).value());
    if (comma == std::string_view::npos) break;
    cell.remove_prefix(comma + 1);
  }
  return spans;
}

}  // namespace agent::testing
