// Lossy UTF-8 decoding against a decoder derived from the definition of a
// maximal ill-formed subpart, and the White_Space trimming and splitting of
// the decoded text against the reference ones.
#include <array>

#include "fuzz_support.h"
#include "parse.h"

namespace {

using fuzz::decode_at;

// Whether `bytes` starts some well-formed sequence without completing it.
// Past the second byte only "is a continuation byte" is left to check, so
// filling up with the smallest and the largest continuation byte decides.
bool proper_prefix(std::string_view bytes) {
  for (size_t length = bytes.size() + 1; length <= 4; ++length) {
    for (char fill : {'\x80', '\xBF'}) {
      const std::string candidate = std::string(bytes) + std::string(length - bytes.size(), fill);
      if (decode_at(candidate, 0).length == length) return true;
    }
  }
  return false;
}

bool starts_sequence(unsigned char lead) {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (unsigned b = 0x80; b < 0x100; ++b) {
      for (unsigned second = 0x80; second <= 0xBF && !t[b]; ++second) {
        const char pair[] = {static_cast<char>(b), static_cast<char>(second)};
        t[b] = decode_at(std::string_view(pair, 2), 0).length == 2 ||
               proper_prefix(std::string_view(pair, 2));
      }
    }
    return t;
  }();
  return table[lead];
}

// One U+FFFD for each maximal subpart: the longest run that is a proper
// prefix of a well-formed sequence, or else the single byte.
std::string reference_decode(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const fuzz::Decoded c = decode_at(bytes, i);
    if (c.length != 0) {
      out.append(bytes.substr(i, c.length));
      i += c.length;
      continue;
    }
    size_t subpart = 1;
    if (starts_sequence(static_cast<unsigned char>(bytes[i]))) {
      while (i + subpart < bytes.size() && proper_prefix(bytes.substr(i, subpart + 1))) ++subpart;
    }
    out.append("\xEF\xBF\xBD");
    i += subpart;
  }
  return out;
}

bool same_views(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].data() != b[k].data() || a[k].size() != b[k].size()) return false;
  }
  return true;
}

void check_white_space_rules(std::string_view text) {
  const std::string_view trimmed = quorvane::trim_unicode_whitespace(text);
  const std::string_view expected = fuzz::trim(text);
  FUZZ_CHECK(trimmed.data() == expected.data() && trimmed.size() == expected.size());

  FUZZ_CHECK(same_views(quorvane::split_unicode_whitespace(text), fuzz::words(text)));

  const auto split = quorvane::split_at_white_space(text);
  const fuzz::Characters chars = fuzz::characters(text);
  size_t k = 0;
  while (k < chars.values.size() && !fuzz::white_space(chars.values[k])) ++k;
  if (k == chars.values.size()) {
    FUZZ_CHECK(!split);
  } else {
    FUZZ_CHECK(split);
    FUZZ_CHECK(split->first.data() == text.data() && split->first.size() == chars.starts[k]);
    FUZZ_CHECK(split->second.data() == text.data() + chars.starts[k + 1]);
    FUZZ_CHECK(split->second.data() + split->second.size() == text.data() + text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  const std::string decoded = quorvane::decode_utf8_lossy(bytes);
  FUZZ_CHECK(fuzz::valid_utf8(decoded));
  if (fuzz::valid_utf8(bytes)) FUZZ_CHECK(decoded == bytes);
  FUZZ_CHECK(decoded == reference_decode(bytes));
  check_white_space_rules(decoded);

  // Text that breaks the valid-UTF-8 promise still gets answers within it.
  FUZZ_CHECK(fuzz::contains(bytes, quorvane::trim_unicode_whitespace(bytes)));
  for (std::string_view word : quorvane::split_unicode_whitespace(bytes)) {
    FUZZ_CHECK(fuzz::contains(bytes, word));
  }
  if (auto split = quorvane::split_at_white_space(bytes)) {
    FUZZ_CHECK(fuzz::contains(bytes, split->first) && fuzz::contains(bytes, split->second));
  }
  return 0;
}
