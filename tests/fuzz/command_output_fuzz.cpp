// The reading operations of CommandOutput on arbitrary output bytes. The first
// byte picks the operation; operands follow, then the output:
//   '0' kv_pairs          separator byte
//   '1' delimited_field   delimiter byte, index byte ('0' is 0)
//   '2' first_token
//   '3' parse_json
//   '4' json_array_field  array key line, field line
//   '5' json_nested_field depth byte ('0'..'3'), one key line per level
//   '6' parse_int         type byte as in integer_fuzz
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "parse.h"

namespace {

using nlohmann::json;
using quorvane::CommandOutput;

// Builds the error text the checks expect back from CommandOutput, e.g. failure("size", "empty
// output") gives "failed to parse size: empty output".
std::string failure(std::string_view what, std::string_view reason) {
  return "failed to parse " + std::string(what) + ": " + std::string(reason);
}

// Splits at every delimiter and keeps empty pieces: "a,,b" with ',' gives "a", "", "b", and an
// empty text gives one empty piece, so index 0 is always present.
std::vector<std::string_view> pieces(std::string_view text, char delimiter) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t cut = text.find(delimiter, start);
    // On the last piece cut is npos, so cut - start is huge and substr clamps it to the rest of
    // the text.
    out.push_back(text.substr(start, cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

// Reference for kv_pairs: each line splits at its first separator, so "a=b=c" gives key "a" and
// value "b=c"; a later line with the same key replaces the earlier value.
void check_kv_pairs(const CommandOutput& output, std::string_view text, char separator) {
  std::map<std::string, std::string> expected;
  for (std::string_view line : fuzz::lines(text)) {
    const size_t cut = line.find(separator);
    // A line with no separator, or with nothing after it ("a="), is skipped; an empty key ("=x")
    // is kept.
    if (cut == std::string_view::npos || cut + 1 == line.size()) continue;
    expected[std::string(line.substr(0, cut))] = std::string(line.substr(cut + 1));
  }
  FUZZ_CHECK(output.kv_pairs(separator) == expected);
}

void check_delimited_field(const CommandOutput& output, std::string_view text, char delimiter,
                           size_t index) {
  // With text "a:b", delimiter ':' and index 2 there are only two pieces, so the call must fail
  // with "failed to parse shell: field 2 not found".
  const auto field = output.delimited_field(delimiter, index, "shell");
  const std::vector<std::string_view> all = pieces(text, delimiter);
  if (index < all.size()) {
    FUZZ_CHECK(field.ok() && field.value() == all[index]);
  } else {
    FUZZ_CHECK(!field.ok());
    FUZZ_CHECK(field.error().message ==
               failure("shell", "field " + std::to_string(index) + " not found"));
  }
}

void check_first_token(const CommandOutput& output, std::string_view text) {
  const auto token = output.first_token("sha256sum");
  if (text.empty()) {
    FUZZ_CHECK(!token.ok() && token.error().message == failure("sha256sum", "empty output"));
    return;
  }
  FUZZ_CHECK(token.ok());
  const std::string& value = token.value();
  // The text is trimmed, so a non-empty text starts with a non-White_Space character and the token
  // cannot be empty.
  FUZZ_CHECK(!value.empty() && text.starts_with(value));
  FUZZ_CHECK(!fuzz::has_white_space(value));
  if (value.size() < text.size()) {
    // The character right after the token must be White_Space, so the token is the whole first
    // word and not just part of it.
    FUZZ_CHECK(fuzz::white_space(fuzz::decode_at(text, value.size()).value));
  }
}

// A refused document's message names a place inside the text.
void check_json_failure(const std::string& message, std::string_view text) {
  const std::string prefix = "failed to parse JSON: parse error at line ";
  FUZZ_CHECK(message.starts_with(prefix));
  size_t line = 0, column = 0;
  // sscanf returns 2 only when both the line and the column numbers are read from the text after
  // the prefix.
  FUZZ_CHECK(std::sscanf(message.c_str() + prefix.size(), "%zu, column %zu:", &line, &column) == 2);
  const std::vector<std::string_view> all = pieces(text, '\n');
  FUZZ_CHECK(line >= 1 && line <= all.size());
  // Lines are counted from 1 and the column may point one past the end of its line.
  FUZZ_CHECK(column <= all[line - 1].size() + 1);
}

json reference_json(std::string_view text) {
  // With no callback and exceptions turned off, a parse error yields a discarded value instead of
  // throwing.
  return json::parse(text.begin(), text.end(), nullptr, false);
}

void check_parse_json(const CommandOutput& output, std::string_view text) {
  const auto parsed = output.parse_json();
  const json expected = reference_json(text);
  if (expected.is_discarded()) {
    FUZZ_CHECK(!parsed.ok());
    check_json_failure(parsed.error().message, text);
  } else {
    FUZZ_CHECK(parsed.ok() && parsed.value() == expected);
  }
}

// Null unless the value is an object holding the key, so a walk through an array, a scalar or a
// missing key stops here.
const json* member(const json& value, const std::string& key) {
  if (!value.is_object() || !value.contains(key)) return nullptr;
  return &value.at(key);
}

void check_json_array_field(const CommandOutput& output, std::string_view text,
                            const std::string& key, const std::string& field) {
  const auto value = output.json_array_field(key, field);
  const json doc = reference_json(text);
  if (doc.is_discarded()) {
    // On unparseable text the field reading must fail with exactly the message parse_json gives
    // for the same output.
    FUZZ_CHECK(!value.ok() && value.error().message == output.parse_json().error().message);
    return;
  }
  const json* array = member(doc, key);
  // Only the first element of the array is searched; a missing key, a non-array, an empty array or
  // a non-object first element all give null.
  const json* found =
      array && array->is_array() && !array->empty() ? member(array->at(0), field) : nullptr;
  if (found && found->is_string()) {
    FUZZ_CHECK(value.ok() && value.value() == found->get<std::string>());
  } else {
    // A field that exists but is not a string counts as not found too.
    FUZZ_CHECK(!value.ok() &&
               value.error().message == failure(field, "not found in " + key + "[0]"));
  }
}

void check_json_nested_field(const CommandOutput& output, std::string_view text,
                             const std::vector<std::string>& path) {
  const auto value = output.json_nested_field(path);
  const json doc = reference_json(text);
  if (doc.is_discarded()) {
    FUZZ_CHECK(!value.ok() && value.error().message == output.parse_json().error().message);
    return;
  }
  std::string joined;
  // Joins the path with dots: {"a", "b"} gives "a.b", and an empty path gives "".
  for (size_t i = 0; i < path.size(); ++i) joined += (i > 0 ? "." : "") + path[i];
  const json* current = &doc;
  // The error names the first key that is missing, with the full path after it.
  for (const std::string& key : path) {
    current = member(*current, key);
    if (!current) {
      FUZZ_CHECK(!value.ok() &&
                 value.error().message == failure(key, "key not found in path " + joined));
      return;
    }
  }
  // An empty path leaves current at the whole document, which must then itself be a string.
  if (current->is_string()) {
    FUZZ_CHECK(value.ok() && value.value() == current->get<std::string>());
  } else {
    FUZZ_CHECK(!value.ok() && value.error().message == failure(joined, "value is not a string"));
  }
}

template <class Int>
void check_parse_int(const CommandOutput& output, std::string_view text) {
  const auto parsed = output.parse_int<Int>("size");
  // Always base 10; the reference also supplies the reason text that follows "failed to parse
  // size: ".
  const auto expected = fuzz::reference_integer<Int>(text, 10);
  if (expected.value) {
    FUZZ_CHECK(parsed.ok() && parsed.value() == *expected.value);
  } else {
    FUZZ_CHECK(!parsed.ok() && parsed.error().message == failure("size", expected.reason));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  // The first byte minus '0', modulo 7: '0' to '6' pick the operations in the header, and any
  // other byte still lands on one of them.
  const unsigned operation = fuzz::take_choice(input, 7);
  // Each operand is one byte read as a char; an exhausted input gives 0.
  const auto operand = [&input] { return static_cast<char>(fuzz::take_byte(input)); };
  char separator = 0;
  size_t index = 0;
  std::vector<std::string> keys;
  switch (operation) {
    case 0:
      separator = operand();
      break;
    case 1:
      separator = operand();
      // The byte is made relative to '0' and wraps in uint8_t: '5' gives 5, while '/' gives 255.
      index = static_cast<uint8_t>(operand() - '0');
      break;
    case 4:
      // Two lines are always taken, possibly empty, so keys[0] and keys[1] exist when operation 4
      // runs.
      keys.emplace_back(fuzz::take_line(input));
      keys.emplace_back(fuzz::take_line(input));
      break;
    case 5:
      // Depth 0 to 3, one key line per level; depth 0 leaves an empty path.
      for (unsigned depth = fuzz::take_choice(input, 4); depth > 0; --depth) {
        keys.emplace_back(fuzz::take_line(input));
      }
      break;
    case 6:
      // index holds the integer type choice here, 0 to 3, read again in the default branch.
      index = fuzz::take_choice(input, 4);
      break;
  }

  // Whatever is left after the operands is the command output.
  const CommandOutput output(quorvane::RawOutput{std::string(input), "", 0});
  const std::string decoded = quorvane::decode_utf8_lossy(input);
  const std::string_view text = fuzz::trim(decoded);
  // The reference text is the input decoded lossily to UTF-8 and trimmed of White_Space; every
  // check below works on this text.
  FUZZ_CHECK(output.stdout() == text);

  switch (operation) {
    case 0:
      check_kv_pairs(output, text, separator);
      break;
    case 1:
      check_delimited_field(output, text, separator, index);
      break;
    case 2:
      check_first_token(output, text);
      break;
    case 3:
      check_parse_json(output, text);
      break;
    case 4:
      check_json_array_field(output, text, keys[0], keys[1]);
      break;
    case 5:
      check_json_nested_field(output, text, keys);
      break;
    // take_choice gives 0 to 6, so only operation 6 reaches here.
    default:
      if (index == 0) check_parse_int<int32_t>(output, text);
      if (index == 1) check_parse_int<int64_t>(output, text);
      if (index == 2) check_parse_int<uint32_t>(output, text);
      if (index == 3) check_parse_int<uint64_t>(output, text);
      break;
  }
  return 0;
}
