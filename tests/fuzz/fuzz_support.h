// What the fuzz targets share: a failing check that stops the run, reading
// operands off the front of an input, and reference versions of the text
// rules (UTF-8 validity, Unicode White_Space, lines, words, integers) written
// independently of src/ so that the targets compare two implementations.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : ::fuzz::fail(__FILE__, __LINE__, #condition))

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte of the input, consumed; 0 when there is none.
inline uint8_t take_byte(std::string_view& input) {
  if (input.empty()) return 0;
  const auto byte = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  return byte;
}

// The text up to the first newline, consumed with it; the whole rest when
// there is no newline. Seeds stay readable: one operand a line, then the text.
inline std::string_view take_line(std::string_view& input) {
  const size_t newline = input.find('\n');
  std::string_view line = input.substr(0, newline);
  input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
  return line;
}

// An operation chosen by a seed's leading digit: '0' picks 0, '1' picks 1, ...
inline unsigned take_choice(std::string_view& input, unsigned choices) {
  return static_cast<uint8_t>(take_byte(input) - '0') % choices;
}

inline bool contains(std::string_view outer, std::string_view inner) {
  return inner.empty() || (inner.data() >= outer.data() &&
                           inner.data() + inner.size() <= outer.data() + outer.size());
}

struct Decoded {
  char32_t value;
  size_t length;  // 0: no well-formed sequence starts here
};

// The well-formed sequence at text[i], by the table of Unicode 15 section 3.9:
// the value is built from the bits, then rejected when it is overlong, a
// surrogate or beyond U+10FFFF.
inline Decoded decode_at(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t value;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (byte(k) & 0x3F);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {0, 0};
  }
  return {value, length};
}

inline bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Decoded c = decode_at(text, i);
    if (c.length == 0) return false;
    i += c.length;
  }
  return true;
}

// PropList.txt, White_Space=yes.
inline bool white_space(char32_t c) {
  static constexpr char32_t kRanges[][2] = {
      {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
      {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
  };
  for (const auto& range : kRanges) {
    if (c >= range[0] && c <= range[1]) return true;
  }
  return false;
}

// A piece of valid UTF-8 text: its characters and where each starts.
struct Characters {
  std::vector<char32_t> values;
  std::vector<size_t> starts;  // one more than values: the end of the text
};

inline Characters characters(std::string_view text) {
  Characters out;
  for (size_t i = 0; i < text.size();) {
    Decoded c = decode_at(text, i);
    if (c.length == 0) std::abort();  // callers only pass valid text
    out.values.push_back(c.value);
    out.starts.push_back(i);
    i += c.length;
  }
  out.starts.push_back(text.size());
  return out;
}

inline std::string_view trim(std::string_view text) {
  const Characters c = characters(text);
  size_t first = 0, last = c.values.size();
  while (first < last && white_space(c.values[first])) ++first;
  while (last > first && white_space(c.values[last - 1])) --last;
  return text.substr(c.starts[first], c.starts[last] - c.starts[first]);
}

// The runs of non-White_Space characters, as views into `text`.
inline std::vector<std::string_view> words(std::string_view text) {
  const Characters c = characters(text);
  std::vector<std::string_view> out;
  for (size_t k = 0; k < c.values.size();) {
    if (white_space(c.values[k])) {
      ++k;
      continue;
    }
    size_t end = k;
    while (end < c.values.size() && !white_space(c.values[end])) ++end;
    out.push_back(text.substr(c.starts[k], c.starts[end] - c.starts[k]));
    k = end;
  }
  return out;
}

inline bool has_white_space(std::string_view text) {
  for (char32_t c : characters(text).values) {
    if (white_space(c)) return true;
  }
  return false;
}

// Lines as tools print them: split at "\n", one "\r" before it dropped. An
// empty text has none.
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t newline = text.find('\n', start);
    std::string_view line = text.substr(start, newline - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (newline == std::string_view::npos) return out;
    start = newline + 1;
  }
}

// What parse_integer answers, built on std::from_chars: "+" or (signed
// types) "-", then at least one digit below `base`, the value in range.
// Either the value or the reason of the failure.
template <class Int>
struct IntegerAnswer {
  std::optional<Int> value;
  std::string reason;
};

template <class Int>
IntegerAnswer<Int> reference_integer(std::string_view text, unsigned base) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  std::string_view body = text;
  if (body.front() == '+') {
    body.remove_prefix(1);
    // from_chars would take a sign here; the text has had its one.
    if (!body.empty() && body.front() == '-')
      return {std::nullopt, "invalid digit found in string"};
  }
  Int value{};
  const auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, static_cast<int>(base));
  if (error == std::errc::invalid_argument || end != body.data() + body.size()) {
    return {std::nullopt, "invalid digit found in string"};
  }
  if (error == std::errc::result_out_of_range) {
    return {std::nullopt, body.front() == '-' ? "number too small to fit in target type"
                                              : "number too large to fit in target type"};
  }
  return {value, {}};
}

}  // namespace fuzz
