// Lossy decoding, Unicode trimming and the parsing operations of CommandOutput:
// the text rules every probe shares, and the one family of "failed to parse" errors.
#include "parse.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>

namespace quorvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

BackendError parse_failure(std::string_view what, std::string_view detail) {
  return BackendError::command(concat({"failed to parse ", what, ": ", detail}));
}

struct Sequence {
  size_t length;  // of the well-formed sequence, or of the maximal ill-formed subpart
  bool valid;
};

// Reads the UTF-8 sequence starting at bytes[i] (not ASCII). The allowed range
// of the second byte depends on the lead byte; that range is what rejects
// overlongs (C0 80, E0 80 80), surrogates (ED A0 80) and values above U+10FFFF
// (F4 90 ...). A subpart ends at the first byte that cannot continue it, and
// that byte is not consumed: "\xE2\x82" "a" is one bad subpart, then 'a'.
Sequence next_sequence(std::string_view bytes, size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  size_t trailing = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2, low = 0xA0;
  } else if (lead == 0xED) {
    trailing = 2, high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trailing = 2;
  } else if (lead == 0xF0) {
    trailing = 3, low = 0x90;
  } else if (lead == 0xF4) {
    trailing = 3, high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else {
    return {1, false};  // stray continuation byte, C0, C1 or F5..FF
  }
  size_t length = 1;
  for (size_t k = 0; k < trailing; ++k, low = 0x80, high = 0xBF) {
    if (i + length >= bytes.size()) return {length, false};
    const auto byte = static_cast<unsigned char>(bytes[i + length]);
    if (byte < low || byte > high) return {length, false};
    ++length;
  }
  return {length, true};
}

struct CodePoint {
  char32_t value;
  size_t length;
};

// Decodes the character at text[i] of text already known to be valid UTF-8.
// A sequence cut short by the end yields U+FFFD, so a caller that breaks the
// promise still never reads past the end.
CodePoint code_point_at(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + length > text.size()) return {0xFFFD, 1};
  char32_t value = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) value = (value << 6) | (text[i + k] & 0x3F);
  return {value, length};
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The characters with the Unicode White_Space property. Not U+200B or U+180E,
// which look blank but lost or never had the property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// nlohmann prefixes every message with "[json.exception.parse_error.101] ";
// what follows already reads "parse error at line 2, column 8: ...".
std::string_view without_exception_id(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

// Walks a document only to learn where the parser gives up. Needed for number
// overflow ("1e999"): nlohmann reports it as an out_of_range error whose
// message names no position, unlike its syntax errors.
class ErrorLocator : public nlohmann::json_sax<nlohmann::json> {
 public:
  size_t position = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(size_t at, const std::string&, const nlohmann::json::exception&) override {
    position = at;
    return false;
  }
};

// "line L, column C" of byte offset `at`, counted the way nlohmann counts in
// its own messages.
std::string line_and_column(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') ++line, line_start = i + 1;
  }
  return concat({"line ", std::to_string(line), ", column ", std::to_string(at - line_start)});
}

Result<nlohmann::json> parse_json_text(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  try {
    return nlohmann::json::parse(begin, end);
  } catch (const nlohmann::json::parse_error& e) {
    return parse_failure("JSON", without_exception_id(e.what()));
  } catch (const nlohmann::json::exception& e) {
    ErrorLocator locator;
    try {
      nlohmann::json::sax_parse(begin, end, &locator);
    } catch (const nlohmann::json::exception&) {
      // The locator never throws; sax_parse itself has nothing else to report.
    }
    return parse_failure("JSON", concat({"parse error at ", line_and_column(text, locator.position),
                                         ": ", without_exception_id(e.what())}));
  }
}

const nlohmann::json* member(const nlohmann::json& value, const std::string& key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  size_t copied = 0;  // bytes before this offset are already in `out`
  bool replaced = false;
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence sequence = next_sequence(bytes, i);
    if (!sequence.valid) {
      if (!replaced) out.reserve(bytes.size() + kReplacement.size());
      replaced = true;
      out.append(bytes.substr(copied, i - copied));
      out.append(kReplacement);
      copied = i + sequence.length;
    }
    i += sequence.length;
  }
  if (!replaced) return std::string(bytes);
  out.append(bytes.substr(copied));
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint c = code_point_at(text, begin);
    if (!is_white_space(c.value)) break;
    begin += c.length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    const CodePoint c = code_point_at(text, start);
    if (start + c.length != end || !is_white_space(c.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

CommandOutput::CommandOutput(RawOutput raw, std::string program, std::vector<std::string> args)
    : raw_(std::move(raw)),
      decoded_(std::make_unique<Decoded>()),
      program_(std::move(program)),
      args_(std::move(args)) {}

std::string_view CommandOutput::stdout() const {
  std::call_once(decoded_->once, [this] { decoded_->text = decode_utf8_lossy(raw_.stdout_bytes); });
  return trim_unicode_whitespace(decoded_->text);
}

BackendError CommandOutput::explain(BackendError error) const {
  if (error.command_line.empty() && !program_.empty()) {
    error.command_line = quoted_command_line(program_, args_);
    error.exit_status = raw_.exit_code;
    error.stderr_tail = BackendError::tail_of(raw_.stderr_bytes);
  }
  return error;
}

// Digits are ASCII 0-9 below `base`, so bases 2 to 10 (8 for file modes).
// Every character is checked before the value is built: "99999999999x" is an
// invalid digit, not an overflow.
template <class Int>
Result<Int> parse_integer(std::string_view text, std::string_view what, unsigned base) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  if (text.empty()) return parse_failure(what, "cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::is_signed_v<Int> && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return parse_failure(what, "invalid digit found in string");
  for (char c : text) {
    if (c < '0' || c > '9' || static_cast<unsigned>(c - '0') >= base) {
      return parse_failure(what, "invalid digit found in string");
    }
  }
  // A negative value is built downwards so that the type's minimum, whose
  // magnitude has no positive counterpart, is still reachable.
  Int value = 0;
  for (char c : text) {
    const Int digit = static_cast<Int>(c - '0');
    const bool overflow = __builtin_mul_overflow(value, static_cast<Int>(base), &value) ||
                          (negative ? __builtin_sub_overflow(value, digit, &value)
                                    : __builtin_add_overflow(value, digit, &value));
    if (overflow) {
      return parse_failure(what, negative ? "number too small to fit in target type"
                                          : "number too large to fit in target type");
    }
  }
  return value;
}

template <class Int>
Result<Int> CommandOutput::parse_int(std::string_view what, unsigned base) const {
  return explained(parse_integer<Int>(stdout(), what, base));
}

#define QV_INSTANTIATE_INTEGER_PARSE(Int)                                                \
  template Result<Int> parse_integer<Int>(std::string_view, std::string_view, unsigned); \
  template Result<Int> CommandOutput::parse_int<Int>(std::string_view, unsigned) const;
QV_INSTANTIATE_INTEGER_PARSE(int32_t)
QV_INSTANTIATE_INTEGER_PARSE(int64_t)
QV_INSTANTIATE_INTEGER_PARSE(uint32_t)
QV_INSTANTIATE_INTEGER_PARSE(uint64_t)
#undef QV_INSTANTIATE_INTEGER_PARSE

Result<nlohmann::json> CommandOutput::parse_json() const {
  return explained(parse_json_text(stdout()));
}

// Split semantics of a passwd line "root:x:0:0::/root:/bin/bash": empty pieces
// count, so index 4 is the empty comment and index 6 the shell.
Result<std::string_view> CommandOutput::delimited_field(char delimiter, size_t index,
                                                        std::string_view what) const {
  std::string_view rest = stdout();
  for (size_t n = 0;; ++n) {
    const size_t cut = rest.find(delimiter);
    if (n == index) return rest.substr(0, cut);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return explain(parse_failure(what, concat({"field ", std::to_string(index), " not found"})));
}

// Reads findmnt-style output, {"filesystems": [{"target": "/", ...}]}. Every
// way of missing the field gives the one message.
Result<std::string> CommandOutput::json_array_field(std::string_view array_key,
                                                    std::string_view field) const {
  Result<nlohmann::json> doc = parse_json();
  if (!doc) return std::move(doc.error());
  const nlohmann::json* array = member(*doc, std::string(array_key));
  if (array != nullptr && array->is_array() && !array->empty()) {
    const nlohmann::json* value = member(array->front(), std::string(field));
    if (value != nullptr && value->is_string()) return value->get<std::string>();
  }
  return explain(parse_failure(field, concat({"not found in ", array_key, "[0]"})));
}

Result<std::string> CommandOutput::json_nested_field(const std::vector<std::string>& path) const {
  Result<nlohmann::json> doc = parse_json();
  if (!doc) return std::move(doc.error());
  std::string joined;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) joined += '.';
    joined += path[i];
  }
  const nlohmann::json* current = &*doc;
  for (const std::string& key : path) {
    current = member(*current, key);
    if (current == nullptr) {
      return explain(parse_failure(key, concat({"key not found in path ", joined})));
    }
  }
  if (!current->is_string()) return explain(parse_failure(joined, "value is not a string"));
  return current->get<std::string>();
}

// Reads systemctl show-style output, "ActiveState=active\nExecMainPID=0":
// only the first separator splits, and nothing is trimmed around it.
std::map<std::string, std::string> CommandOutput::kv_pairs(char separator) const {
  std::map<std::string, std::string> pairs;
  std::string_view rest = stdout();
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    if (newline == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(newline + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    const size_t cut = line.find(separator);
    if (cut == std::string_view::npos || cut + 1 == line.size()) continue;
    pairs.insert_or_assign(std::string(line.substr(0, cut)), std::string(line.substr(cut + 1)));
  }
  return pairs;
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_white_space(
    std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    if (is_white_space(c.value)) return std::pair{text.substr(0, i), text.substr(i + c.length)};
    i += c.length;
  }
  return std::nullopt;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const CodePoint c = code_point_at(text, i);
    if (is_white_space(c.value)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Reads a checksum tool's line, "d41d8cd98f00b204e9800998ecf8427e  /etc/hosts".
Result<std::string> CommandOutput::first_token(std::string_view what) const {
  const std::string_view text = stdout();
  if (text.empty()) return explain(parse_failure(what, "empty output"));
  size_t end = 0;
  while (end < text.size()) {
    const CodePoint c = code_point_at(text, end);
    if (is_white_space(c.value)) break;
    end += c.length;
  }
  return std::string(text.substr(0, end));
}

}  // namespace quorvane
