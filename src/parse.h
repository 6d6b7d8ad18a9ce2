// CommandOutput: one command's raw result plus the parsing operations every
// probe reads its answer through. Pure: no I/O, no Python.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "command.h"

namespace quorvane {

// UTF-8 decoding with one U+FFFD per maximal ill-formed subpart.
std::string decode_utf8_lossy(std::string_view bytes);
// Strips leading and trailing Unicode White_Space (input must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);
// The text before its first White_Space character and the text after that
// character; nothing when it has none (input must be valid UTF-8).
std::optional<std::pair<std::string_view, std::string_view>> split_at_white_space(
    std::string_view text);
// The pieces between runs of Unicode White_Space (input must be valid UTF-8).
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

class CommandOutput {
 public:
  // `program` and `args`: what ran, for the notes of the errors made from
  // this output (nothing is noted without a program).
  explicit CommandOutput(RawOutput raw, std::string program = {},
                         std::vector<std::string> args = {});

  // `error` with this command's line, exit status and error output added:
  // every failure read from an output says what produced it.
  BackendError explain(BackendError error) const;

  const std::string& stdout_bytes() const { return raw_.stdout_bytes; }
  const std::string& stderr_bytes() const { return raw_.stderr_bytes; }
  int32_t exit_code() const { return raw_.exit_code; }

  // The decoded standard output (decoded once, cached), trimmed.
  std::string_view stdout() const;

  // Integer (decimal unless `base` says otherwise) of the trimmed text;
  // "failed to parse {what}: {reason}".
  template <class Int>
  Result<Int> parse_int(std::string_view what, unsigned base = 10) const;

  // The whole trimmed text as one JSON document.
  Result<nlohmann::json> parse_json() const;

  // Piece `index` of the trimmed text split at every `delimiter`.
  Result<std::string_view> delimited_field(char delimiter, size_t index,
                                           std::string_view what) const;

  // object[array_key][0][field] as a string.
  Result<std::string> json_array_field(std::string_view array_key, std::string_view field) const;

  // The string at the nested object path.
  Result<std::string> json_nested_field(const std::vector<std::string>& path) const;

  // key{separator}value lines; lines without separator or with an empty value
  // are skipped, later keys win.
  std::map<std::string, std::string> kv_pairs(char separator) const;

  // The trimmed text up to its first White_Space character.
  Result<std::string> first_token(std::string_view what) const;

 private:
  struct Decoded {
    std::once_flag once;
    std::string text;
  };

  template <class T>
  Result<T> explained(Result<T> result) const {
    if (result.ok()) return result;
    return explain(std::move(result.error()));
  }

  RawOutput raw_;
  std::unique_ptr<Decoded> decoded_;
  std::string program_;  // empty when nobody said what ran
  std::vector<std::string> args_;
};

// The integer parse of parse_int, on an already trimmed text; returns the
// reason on failure. Shared with parses in other bases (File.mode).
template <class Int>
Result<Int> parse_integer(std::string_view text, std::string_view what, unsigned base = 10);

}  // namespace quorvane
