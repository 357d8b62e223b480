/*
 * Turns the text of a configuration file into a GlobalConfig record and writes a record back as
 * JSON. RepairedJson prepares the text, the event parser drives a TreeBuilder that grows a tree of
 * Nodes, and decodeRecord reads the tree with one Fields object per JSON object. Each Fields keeps
 * its first error and shares the findings pointer with nested ones, so messages gather in one
 * place. The tree has to outlive the Fields, which only refer to it. ToJson skips the tree and
 * lists the keys on its own.
 */
#include "config/config_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "common/text.h"
#include "config/repaired_json.h"

namespace agent::config {
namespace {

// A parsed JSON value that keeps every member of an object in file order,
// duplicates included: the key rules (exact before case-folded, later before
// earlier) need both, and a JSON object type that merges keys loses them.
// A member is a struct of its own, not a std::pair: a pair of an incomplete
// Node inside Node does not compile with clang.
struct Member;
// Only the field that belongs to `kind` carries a value; the others keep their defaults. `text`
// serves two kinds: it is the content of a string, and for a fraction its spelling in the parsed
// text, which error messages quote.
struct Node {
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double number = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Node value;
};

Node nodeOf(Node::Kind kind) {
  Node node;
  node.kind = kind;
  return node;
}

// Far deeper than any configuration; bounds the recursion of decoding and of
// freeing the tree.
constexpr std::size_t kMaxDepth = 256;

// Receives the library's parse events in document order and builds the tree from them; a handler
// that returns false stops the parse. The input is held by reference, so the RepairedJson has to
// outlive the builder.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(const RepairedJson& input) : input_(input) {}

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node node = nodeOf(Node::Kind::kBool);
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    Node node = nodeOf(Node::Kind::kInteger);
    node.integer = value;
    return add(std::move(node));
  }
  // The parser reports an integer without a minus sign here and a negative one through
  // number_integer, so 5 becomes kUnsigned and -5 kInteger. Code that reads integers has to accept
  // both kinds.
  bool number_unsigned(json::number_unsigned_t value) {
    Node node = nodeOf(Node::Kind::kUnsigned);
    node.unsignedInteger = value;
    return add(std::move(node));
  }
  // The spelling is kept beside the value because integerIn needs it to tell 1e3 from an integer
  // too large for 64 bits, which the parser delivers here as well.
  bool number_float(json::number_float_t value, const json::string_t& source) {
    Node node = nodeOf(Node::Kind::kFloat);
    node.number = value;
    node.text = source;
    return add(std::move(node));
  }
  bool string(json::string_t& value) {
    Node node = nodeOf(Node::Kind::kString);
    node.text = std::move(value);
    return add(std::move(node));
  }
  // JSON text has no binary values; the parser's event interface demands the handler all the same.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(nodeOf(Node::Kind::kObject)); }
  // Holds the name until place() takes it for the value that follows. The name of a nested object
  // moves into its member before the first inner key arrives, so one slot is enough at any depth.
  bool key(json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(nodeOf(Node::Kind::kArray)); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string message = error.what();
    // The cut needs a leading bracket, so a message without the prefix keeps a "] " that is part
    // of its text.
    if (auto end = message.find("] "); !message.empty() && message[0] == '[' && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    error_ = withOriginalColumn(std::move(message), position);
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Places a value in the open container, or as the root.
  Node* place(Node node) {
    // With no container open the value is the root: a lone scalar, or the outermost object or
    // list.
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    // Pointers on the stack stay valid although the vectors grow: a container receives values only
    // while it is on top, so a vector that holds an open container is not appended to until that
    // container closes.
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::kObject) {
      parent.members.push_back(Member{std::move(key_), std::move(node)});
      return &parent.members.back().value;
    }
    parent.items.push_back(std::move(node));
    return &parent.items.back();
  }
  bool add(Node node) {
    place(std::move(node));
    return true;
  }
  bool open(Node node) {
    // Checked before the container is placed: the 256th nested level still opens, the 257th finds
    // 256 entries on the stack and stops the parse. Scalars do not count as a level.
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(node)));
    return true;
  }
  // The parser pairs each end with its start, so the stack is not empty here. The container
  // already sits in its parent; popping it only makes the parent receive the next values again.
  bool close() {
    stack_.pop_back();
    return true;
  }

  // The library names the place of an error "line L, column C", counting the
  // bytes it has read: bytes of the repaired text, which the file's author
  // never saw. Name the column the place has in the file instead.
  std::string withOriginalColumn(std::string message, std::size_t position) const {
    if (!input_.changed()) {
      return message;
    }
    // The column is searched with its comma and colon, so the same number elsewhere in the message
    // is left alone. If column 20 of the repaired text is column 17 of the file, ", column 20:"
    // becomes ", column 17:". A message that names no column stays as it is.
    std::string parsedColumn = ", column " + std::to_string(input_.Column(position)) + ":";
    if (auto at = message.find(parsedColumn); at != std::string::npos) {
      message.replace(at, parsedColumn.size(), ", column " + std::to_string(input_.OriginalColumn(position)) + ":");
    }
    return message;
  }

  const RepairedJson& input_;
  Node root_;
  std::vector<Node*> stack_;
  std::string key_;
  std::string error_;
};

// The member that sets the field `name`: the last exact match, otherwise the
// last case-folded one; nullptr when the object has none.
const Node* findMember(const Node& object, std::string_view name) {
  // The scan runs to the end so that a later match replaces an earlier one. With the members
  // "Addr", "addr" and "ADDR" and the name addr, `exact` ends at the second and `folded` at the
  // third, and the second is returned. The result points into `object`.
  const Node* folded = nullptr;
  const Node* exact = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key == name) {
      exact = &value;
    } else if (EqualFold(key, name)) {
      folded = &value;
    }
  }
  return exact != nullptr ? exact : folded;
}

// Works on ASCII letters without regard to the locale; the bytes of multi-byte characters pass
// unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits between two keys, letter case aside: insertions, deletions,
// substitutions and swaps of neighbours, the slips of a typist.
std::size_t keyDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`. Row and
  // column zero compare with an empty text, so they hold the plain lengths; every other cell
  // builds on the neighbours filled before it.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lowerAscii(a[i - 1]) == lowerAscii(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours counts as one edit: "timeotu" against "timeout" gives 1, where two
      // substitutions would give 2.
      if (i > 1 && j > 1 && lowerAscii(a[i - 1]) == lowerAscii(b[j - 2]) &&
          lowerAscii(a[i - 2]) == lowerAscii(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key `key` was most likely meant as: the nearest one, when it is
// within a third of the shorter key's length (at least one edit); empty when
// none is that near.
std::string_view nearestKey(std::string_view key, const std::vector<std::string_view>& known) {
  std::string_view best;
  std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
  for (std::string_view name : known) {
    const std::size_t distance = keyDistance(key, name);
    // "adr" is one edit from "addr" and max(1, 3 / 3) = 1 is allowed, so it is suggested. "cpu"
    // and "mem" are three edits apart with the same allowance, so they are not taken for each
    // other.
    const std::size_t allowed = std::max<std::size_t>(1, std::min(key.size(), name.size()) / 3);
    // The comparison is strict, so among equally near keys the first in `known` wins, which is the
    // order in which the fields were asked for.
    if (distance <= allowed && distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

// The phrases follow "have " in the error messages. Both integer kinds read alike, since their
// difference is only how the parser reports the sign.
const char* kindName(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "a boolean";
    case Node::Kind::kInteger:
    case Node::Kind::kUnsigned:
      return "an integer";
    case Node::Kind::kFloat:
      return "a fraction";
    case Node::Kind::kString:
      return "a text";
    case Node::Kind::kArray:
      return "a list";
    case Node::Kind::kObject:
      return "an object";
  }
  return "a value";
}

// Decodes the fields of one JSON object. The first error is kept; without
// `findings` later fields are skipped, with it they are decoded too, so a check
// sees every value of the wrong type, and the members no field asked for are
// reported by Finish().
class Fields {
 public:
  // `object` is kept by reference. `path` starts every error message and is empty at the top of
  // the file. A null `findings` selects the mode that stops at the first error.
  Fields(const Node& object, std::string path, DecodeFindings* findings)
      : object_(object), path_(std::move(path)), findings_(findings) {}

  // The pattern of the single-value getters: decode() finds the member, and the lambda checks its
  // kind and writes `out` only for a good value. A missing, null or ill-typed member therefore
  // leaves `out` as the caller had it.
  Fields& Text(std::string_view name, std::string& out) {
    decode(name, [&](const Node& node, const std::string& path) -> Status {
      if (node.kind != Node::Kind::kString) {
        return mismatch(path, "a text", node);
      }
      out = node.text;
      return {};
    });
    return *this;
  }

  Fields& Bool(std::string_view name, bool& out) {
    decode(name, [&](const Node& node, const std::string& path) -> Status {
      if (node.kind != Node::Kind::kBool) {
        return mismatch(path, "a boolean", node);
      }
      out = node.boolean;
      return {};
    });
    return *this;
  }

  Fields& Int64(std::string_view name, int64_t& out) {
    decode(name, [&](const Node& node, const std::string& path) -> Status {
      return integerIn(node, path, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       "a 64-bit integer", out);
    });
    return *this;
  }

  // The range is checked on the 64-bit value first, so the narrowing cast loses nothing:
  // 3000000000 is refused, not wrapped to a negative number.
  Fields& Int32(std::string_view name, int32_t& out) {
    decode(name, [&](const Node& node, const std::string& path) -> Status {
      int64_t value = 0;
      Status status = integerIn(node, path, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                "a 32-bit integer", value);
      if (status.ok()) {
        out = static_cast<int32_t>(value);
      }
      return status;
    });
    return *this;
  }

  // Whole numbers are accepted too, so 5 and 5.0 give the same result. An integer above 2^53 may
  // lose its last digits in the conversion.
  Fields& Double(std::string_view name, double& out) {
    decode(name, [&](const Node& node, const std::string& path) -> Status {
      switch (node.kind) {
        case Node::Kind::kInteger:
          out = static_cast<double>(node.integer);
          return {};
        case Node::Kind::kUnsigned:
          out = static_cast<double>(node.unsignedInteger);
          return {};
        case Node::Kind::kFloat:
          out = node.number;
          return {};
        default:
          return mismatch(path, "a number", node);
      }
    });
    return *this;
  }

  Fields& TextList(std::string_view name, std::vector<std::string>& out) {
    decode(name, [&](const Node& node, const std::string& path) -> Status {
      if (node.kind != Node::Kind::kArray) {
        return mismatch(path, "a list of texts", node);
      }
      // Collected aside and moved over at the end, so a bad item does not leave half a list in
      // `out`.
      std::vector<std::string> values;
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        const Node& item = node.items[i];
        // A null item becomes an empty text instead of being dropped, so the items after it keep
        // their positions.
        if (item.kind == Node::Kind::kNull) {
          values.emplace_back();
        } else if (item.kind == Node::Kind::kString) {
          values.push_back(item.text);
        } else {
          return mismatch(path + "[" + std::to_string(i) + "]", "a text", item);
        }
      }
      out = std::move(values);
      return {};
    });
    return *this;
  }

  Fields& Uint32List(std::string_view name, std::vector<uint32_t>& out) {
    decode(name, [&](const Node& node, const std::string& path) -> Status {
      if (node.kind != Node::Kind::kArray) {
        return mismatch(path, "a list of integers", node);
      }
      std::vector<uint32_t> values;
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        // Read as a 64-bit value because the unsigned 32-bit range does not fit a signed 32-bit
        // one: 4294967295 passes, -1 and 4294967296 are refused. Unlike in TextList, a null item
        // is an error.
        int64_t value = 0;
        Status status = integerIn(node.items[i], path + "[" + std::to_string(i) + "]", 0,
                                  std::numeric_limits<uint32_t>::max(), "a 32-bit unsigned integer", value);
        if (!status.ok()) {
          return status;
        }
        values.push_back(static_cast<uint32_t>(value));
      }
      out = std::move(values);
      return {};
    });
    return *this;
  }

  // A list of objects, each decoded by `fill`.
  template <typename T, typename Fill>
  Fields& ObjectList(std::string_view name, std::vector<T>& out, Fill fill) {
    // The result is either a Status that decode() still has to report, or a Nested whose messages
    // are already in the findings. Without the distinction a check would list the error of an item
    // twice.
    decode(name, [&](const Node& node, const std::string& path) -> std::variant<Status, Nested> {
      if (node.kind != Node::Kind::kArray) {
        return mismatch(path, "a list of objects", node);
      }
      std::vector<T> values;
      Status first;
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        const Node& item = node.items[i];
        std::string itemPath = path + "[" + std::to_string(i) + "]";
        if (item.kind != Node::Kind::kObject) {
          return mismatch(itemPath, "an object", item);
        }
        T value{};
        // Each item gets its own Fields with the index in its path, so an error names, for
        // example, "monitor"."processes"[0]."type". Finish() has to follow `fill`, because the
        // calls made there register the known names.
        Fields fields(item, itemPath, findings_);
        fill(fields, value);
        fields.Finish();
        if (!fields.status().ok()) {
          // The item's own fields reported their errors.
          if (!findings_) return Nested{fields.status()};
          // The first item error is remembered so that the list still counts as failed after the
          // loop has gone on.
          if (first.ok()) first = fields.status();
          continue;
        }
        values.push_back(std::move(value));
      }
      // A check goes on with the good items.
      if (!first.ok()) {
        out = std::move(values);
        return Nested{first};
      }
      out = std::move(values);
      return {};
    });
    return *this;
  }

  // A nested section: absent when missing or null, decoded by `fill` otherwise.
  template <typename T, typename Fill>
  Fields& Section(std::string_view name, std::optional<T>& out, Fill fill) {
    // Does not go through decode(): a missing or null member has to clear `out` instead of leaving
    // it, and a section with errors may still be stored.
    asked_.push_back(name);
    if (skipping()) {
      return *this;
    }
    const Node* node = findMember(object_, name);
    if (node == nullptr || node->kind == Node::Kind::kNull) {
      out.reset();
      return *this;
    }
    std::string path = pathOf(name);
    if (node->kind != Node::Kind::kObject) {
      fail(mismatch(path, "an object", *node));
      return *this;
    }
    T section{};
    Fields fields(*node, path, findings_);
    fill(fields, section);
    fields.Finish();
    // A check goes on with what the section's good fields gave.
    if (fields.status().ok() || findings_) {
      out = std::move(section);
    }
    if (!fields.status().ok() && status_.ok()) {
      status_ = fields.status();  // reported by the section's own fields
    }
    return *this;
  }

  // Reports the members of the object that no field asked for.
  void Finish() const {
    // Has to run after the last field was asked for, since a name registered later would be
    // reported as unknown.
    if (!findings_) return;
    for (const Member& member : object_.members) {
      // Compared without regard to case, so a second spelling of a known key, which findMember
      // passed over, is not called unknown.
      const bool known = std::any_of(asked_.begin(), asked_.end(),
                                     [&](std::string_view name) { return EqualFold(member.key, name); });
      if (!known) {
        findings_->unknownKeys.push_back(
            UnknownKey{.section = path_, .key = member.key, .suggestion = std::string(nearestKey(member.key, asked_))});
      }
    }
  }

  const Status& status() const { return status_; }

 private:
  // An error of a nested object, whose own fields reported it already.
  struct Nested {
    Status status;
  };

  bool skipping() const { return !status_.ok() && findings_ == nullptr; }

  void fail(Status status) {
    // The message is copied before the status is moved away below. The findings take every error
    // passed here, `status_` only the first.
    if (findings_) findings_->errors.push_back(status.error().message);
    if (status_.ok()) status_ = std::move(status);
  }

  template <typename Decode>
  void decode(std::string_view name, Decode decodeValue) {
    // Registered before the early returns, so a field that is missing, null or ill-typed still
    // counts as known in Finish().
    asked_.push_back(name);
    if (skipping()) {
      return;
    }
    const Node* node = findMember(object_, name);
    if (node == nullptr || node->kind == Node::Kind::kNull) {
      return;
    }
    // A lambda that returns a plain Status converts to the first alternative; only ObjectList has
    // to name the variant itself.
    std::variant<Status, Nested> outcome = decodeValue(*node, pathOf(name));
    if (auto* own = std::get_if<Status>(&outcome)) {
      if (!own->ok()) fail(std::move(*own));
    } else if (status_.ok()) {
      status_ = std::get<Nested>(outcome).status;
    }
  }

  std::string pathOf(std::string_view name) const {
    // Inside the section "transfer" the name addr gives "transfer"."addr"; at the top the quoted
    // name stands alone.
    std::string quoted = "\"" + std::string(name) + "\"";
    return path_.empty() ? quoted : path_ + "." + quoted;
  }

  static Status mismatch(const std::string& path, const char* want, const Node& have) {
    std::string message = path + ": want " + want + ", have " + kindName(have);
    // A fraction is quoted as it was written, as in: "package"."size": want a 64-bit integer, have
    // a fraction (1.5).
    if (have.kind == Node::Kind::kFloat) {
      message += " (" + have.text + ")";
    }
    return Error{message};
  }

  static Status integerIn(const Node& node, const std::string& path, int64_t min, int64_t max, const char* want,
                          int64_t& out) {
    // Only the upper bound is tested for an unsigned value, which relies on every caller passing a
    // `min` of zero or below. `max` is positive in each call, so its cast keeps the value.
    if (node.kind == Node::Kind::kUnsigned) {
      if (node.unsignedInteger > static_cast<uint64_t>(max)) {
        return Error{path + ": " + std::to_string(node.unsignedInteger) + " is out of range for " + want};
      }
      out = static_cast<int64_t>(node.unsignedInteger);
      return {};
    }
    if (node.kind == Node::Kind::kInteger) {
      if (node.integer < min || node.integer > max) {
        return Error{path + ": " + std::to_string(node.integer) + " is out of range for " + want};
      }
      out = node.integer;
      return {};
    }
    if (node.kind == Node::Kind::kFloat) {
      // Beyond 64 bits the parser hands integers over as fractions.
      bool whole = node.text.find_first_of(".eE") == std::string::npos;
      // 18446744073709551616 has neither point nor exponent and is reported as out of range. 1e3
      // and 1.0 go on to the mismatch below and are called fractions, although their values are
      // whole.
      if (whole) {
        return Error{path + ": " + node.text + " is out of range for " + want};
      }
    }
    return mismatch(path, want, node);
  }

  const Node& object_;
  std::string path_;
  DecodeFindings* findings_;
  std::vector<std::string_view> asked_;  // the field names, literals of the decoder
  Status status_;
};

void fillBlackWhiteList(Fields& f, BlackWhiteList& s) {
  f.TextList("whitelist", s.whitelist).TextList("blacklist", s.blacklist);
}

Status decodeRecord(const Node& root, GlobalConfig& record, DecodeFindings* findings) {
  // The chain lists the keys the decoder knows: a key left out here is ignored on load and
  // reported as unknown by a check. A new key belongs in ToJson as well, or it is loaded but not
  // shown. Equal names in different sections, such as "interval", do not clash, because each
  // section has its own Fields.
  Fields f(root, "", findings);
  f.Text("ip", record.ip)
      .Text("zk", record.zk)
      .Section("Plugin", record.plugin, [](Fields& s, PluginSection& v) { s.Text("dir", v.dir).Text("wget", v.wget); })
      .Section("heartbeat", record.heartbeat,
               [](Fields& s, HeartbeatSection& v) {
                 s.Text("addr", v.addr)
                     .Text("ns", v.ns)
                     .Bool("enabled", v.enabled)
                     .Int64("interval", v.interval)
                     .Int64("timeout", v.timeout)
                     .Int64("alive_interval", v.alive_interval);
               })
      .Section("transfer", record.transfer,
               [](Fields& s, TransferSection& v) {
                 s.Text("addr", v.addr)
                     .Text("ns", v.ns)
                     .Text("gray", v.gray)
                     .Bool("enabled", v.enabled)
                     .Int64("interval", v.interval)
                     .Int64("timeout", v.timeout)
                     .Text("token", v.token);
               })
      .Section("interval", record.interval,
               [](Fields& s, IntervalSection& v) {
                 s.Int64("cpu", v.cpu)
                     .Int64("net", v.net)
                     .Int64("mem", v.mem)
                     .Int64("load", v.load)
                     .Int64("diskio", v.diskio)
                     .Int64("agent", v.agent);
               })
      .Section("log", record.log,
               [](Fields& s, LogSection& v) {
                 s.Text("logdir", v.logdir)
                     .Text("logprefix", v.logprefix)
                     .Text("logsuffix", v.logsuffix)
                     .Int64("logsize", v.logsize)
                     .Int64("logtotalsize", v.logtotalsize)
                     .Text("loglevel", v.loglevel)
                     .Int64("logretention", v.logretention);
               })
      .Section("limit", record.limit,
               [](Fields& s, LimitSection& v) {
                 s.Bool("cpu_disable", v.cpu_disable)
                     .Bool("memory_disable", v.memory_disable)
                     .Double("cpu", v.cpu)
                     .Int32("memory", v.memory);
               })
      .Section("collector", record.collector,
               [](Fields& s, CollectorSection& v) {
                 s.TextList("ifaceprefix", v.ifaceprefix)
                     .Section("diskstats", v.diskstats,
                              [](Fields& d, DiskStatsSection& ds) {
                                d.Section("deviceName", ds.deviceName, fillBlackWhiteList);
                              })
                     .Section("filesys", v.filesys, [](Fields& d, FileSysSection& fs) {
                       d.Section("fileSystem", fs.fileSystem, fillBlackWhiteList)
                           .Section("mountDevice", fs.mountDevice, fillBlackWhiteList)
                           .Section("mountPoint", fs.mountPoint, fillBlackWhiteList);
                     });
               })
      .Section("http", record.http,
               [](Fields& s, HttpSection& v) {
                 s.Bool("enabled", v.enabled)
                     .Int64("listen_port", v.listen_port)
                     .Int64("max_body_mb", v.max_body_mb)
                     .Text("relay_ip", v.relay_ip);
               })
      .Section("package", record.package,
               [](Fields& s, PackageSection& v) {
                 s.Int64("size", v.size).Int64("frequency", v.frequency).Int64("queuelen", v.queuelen);
               })
      .Section("resend", record.resend,
               [](Fields& s, ResendSection& v) {
                 s.Bool("enabled", v.enabled)
                     .Int64("splittime", v.splittime)
                     .Int64("retentiontime", v.retentiontime)
                     .Text("datadir", v.datadir)
                     .Text("datadirgray", v.datadirgray);
               })
      .Section(
          "path", record.path,
          [](Fields& s, PathSection& v) { s.Text("procfs", v.procfs).Text("sysfs", v.sysfs).Text("rootfs", v.rootfs); })
      .Section("monitor", record.monitor, [](Fields& s, MonitorSection& v) {
        s.ObjectList("processes", v.processes,
                     [](Fields& p, MonitorProcessConf& c) { p.Text("name", c.name).Int32("type", c.type); })
            .Uint32List("ports", v.ports)
            .ObjectList("klog", v.klog,
                        [](Fields& k, MonitorKlogConf& c) { k.Text("name", c.name).Text("shortname", c.shortname); });
      });
  // The top-level names are all registered by now. When the status is an error, `record` may be
  // partly filled; ParseConfig then drops it or hands it over as the partial record.
  f.Finish();
  return f.status();
}

using ordered_json = nlohmann::ordered_json;

// An absent section gives null and a present one an object with its keys, even when they hold zero
// values, so a reader can tell the two apart. The order in which `write` sets the keys is the
// order of the output, since ordered_json keeps insertion order.
template <typename T, typename Write>
ordered_json sectionJson(const std::optional<T>& section, Write write) {
  if (!section) {
    return nullptr;
  }
  ordered_json out = ordered_json::object();
  write(out, *section);
  return out;
}

ordered_json blackWhiteListJson(const std::optional<BlackWhiteList>& list) {
  return sectionJson(list, [](ordered_json& o, const BlackWhiteList& v) {
    o["whitelist"] = v.whitelist;
    o["blacklist"] = v.blacklist;
  });
}

// The token authorises the agent's batches; this JSON is served over HTTP.
std::string maskedToken(const std::string& token) { return token.empty() ? "" : "******"; }

}  // namespace

Result<GlobalConfig> ParseConfig(std::string_view text, DecodeFindings* findings) {
  RepairedJson input(text);
  TreeBuilder builder(input);
  bool parsed = false;
  try {
    // The last two arguments ask that nothing but white space follows the value and that comments
    // count as errors.
    parsed = nlohmann::json::sax_parse(input.text(), &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  if (!parsed) {
    // A handler can stop the parse without leaving a message; the fixed text keeps the error from
    // being empty.
    return Error{builder.error().empty() ? "invalid JSON" : builder.error()};
  }
  const Node& root = builder.root();
  GlobalConfig record;
  // A file that holds only null counts as an empty configuration, not as an error.
  if (root.kind == Node::Kind::kNull) {
    return record;
  }
  if (root.kind != Node::Kind::kObject) {
    return Error{std::string("want an object at the top, have ") + kindName(root)};
  }
  if (Status status = decodeRecord(root, record, findings); !status.ok()) {
    // Filled only after a decoding error; when the text does not parse there is no record to hand
    // over.
    if (findings) findings->partial = std::move(record);
    return status.error();
  }
  return record;
}

// The output does not serve as a configuration file when a token is set: ParseConfig would read
// the mask as the token.
std::string ToJson(const GlobalConfig& record) {
  ordered_json out = ordered_json::object();
  out["ip"] = record.ip;
  out["zk"] = record.zk;
  out["Plugin"] = sectionJson(record.plugin, [](ordered_json& o, const PluginSection& v) {
    o["dir"] = v.dir;
    o["wget"] = v.wget;
  });
  out["heartbeat"] = sectionJson(record.heartbeat, [](ordered_json& o, const HeartbeatSection& v) {
    o["addr"] = v.addr;
    o["ns"] = v.ns;
    o["enabled"] = v.enabled;
    o["interval"] = v.interval;
    o["timeout"] = v.timeout;
    o["alive_interval"] = v.alive_interval;
  });
  out["transfer"] = sectionJson(record.transfer, [](ordered_json& o, const TransferSection& v) {
    o["addr"] = v.addr;
    o["ns"] = v.ns;
    o["gray"] = v.gray;
    o["enabled"] = v.enabled;
    o["interval"] = v.interval;
    o["timeout"] = v.timeout;
    o["token"] = maskedToken(v.token);
  });
  out["interval"] = sectionJson(record.interval, [](ordered_json& o, const IntervalSection& v) {
    o["cpu"] = v.cpu;
    o["net"] = v.net;
    o["mem"] = v.mem;
    o["load"] = v.load;
    o["diskio"] = v.diskio;
    o["agent"] = v.agent;
  });
  out["log"] = sectionJson(record.log, [](ordered_json& o, const LogSection& v) {
    o["logdir"] = v.logdir;
    o["logprefix"] = v.logprefix;
    o["logsuffix"] = v.logsuffix;
    o["logsize"] = v.logsize;
    o["logtotalsize"] = v.logtotalsize;
    o["loglevel"] = v.loglevel;
    o["logretention"] = v.logretention;
  });
  out["limit"] = sectionJson(record.limit, [](ordered_json& o, const LimitSection& v) {
    o["cpu_disable"] = v.cpu_disable;
    o["memory_disable"] = v.memory_disable;
    o["cpu"] = v.cpu;
    o["memory"] = v.memory;
  });
  out["collector"] = sectionJson(record.collector, [](ordered_json& o, const CollectorSection& v) {
    o["ifaceprefix"] = v.ifaceprefix;
    o["diskstats"] = sectionJson(v.diskstats, [](ordered_json& d, const DiskStatsSection& ds) {
      d["deviceName"] = blackWhiteListJson(ds.deviceName);
    });
    o["filesys"] = sectionJson(v.filesys, [](ordered_json& d, const FileSysSection& fs) {
      d["fileSystem"] = blackWhiteListJson(fs.fileSystem);
      d["mountDevice"] = blackWhiteListJson(fs.mountDevice);
      d["mountPoint"] = blackWhiteListJson(fs.mountPoint);
    });
  });
  out["http"] = sectionJson(record.http, [](ordered_json& o, const HttpSection& v) {
    o["enabled"] = v.enabled;
    o["listen_port"] = v.listen_port;
    o["max_body_mb"] = v.max_body_mb;
    o["relay_ip"] = v.relay_ip;
  });
  out["package"] = sectionJson(record.package, [](ordered_json& o, const PackageSection& v) {
    o["size"] = v.size;
    o["frequency"] = v.frequency;
    o["queuelen"] = v.queuelen;
  });
  out["resend"] = sectionJson(record.resend, [](ordered_json& o, const ResendSection& v) {
    o["enabled"] = v.enabled;
    o["splittime"] = v.splittime;
    o["retentiontime"] = v.retentiontime;
    o["datadir"] = v.datadir;
    o["datadirgray"] = v.datadirgray;
  });
  out["path"] = sectionJson(record.path, [](ordered_json& o, const PathSection& v) {
    o["procfs"] = v.procfs;
    o["sysfs"] = v.sysfs;
    o["rootfs"] = v.rootfs;
  });
  out["monitor"] = sectionJson(record.monitor, [](ordered_json& o, const MonitorSection& v) {
    // Created as a list, because a default JSON value is null: with no processes the output is []
    // and not null.
    ordered_json processes = ordered_json::array();
    for (const MonitorProcessConf& p : v.processes) {
      // The inner braces become an object, since the library reads a list of pairs that each start
      // with a text that way.
      processes.push_back({{"name", p.name}, {"type", p.type}});
    }
    ordered_json klog = ordered_json::array();
    for (const MonitorKlogConf& k : v.klog) {
      klog.push_back({{"name", k.name}, {"shortname", k.shortname}});
    }
    o["processes"] = std::move(processes);
    o["ports"] = v.ports;
    o["klog"] = std::move(klog);
  });
  // Values set at run time (query parameters of the debug routes) need not be
  // valid UTF-8; replace bad bytes rather than fail the answer.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace agent::config
