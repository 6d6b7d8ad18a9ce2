// The process group's report in a command's error output: whatever the bytes
// and however they arrive in pieces, exactly the first complete report line
// is cut out (the same one a reading of the whole stream finds), its pid and
// shell version are the ones reported, and every other byte stays. The first
// byte picks the chunk size.
#include <optional>
#include <string>

#include "backend/ssh/pid_marker.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kToken = "qv-pgid-0123456789abcdef:";

struct Found {
  size_t at = 0, end = 0;  // the line, newline included
  int pid = 0;
  std::string version;
};

// The report as a reading of the whole stream sees it: the first occurrence
// of the token followed by 1 to 9 digits (a pid of at least 2), a blank, at
// most 64 bytes other than a newline, and a newline. An occurrence whose line
// the stream ends inside stops the search: more output might complete it.
std::optional<Found> reference(std::string_view text) {
  for (size_t at = text.find(kToken); at != text.npos; at = text.find(kToken, at + 1)) {
    size_t digits = at + kToken.size(), end = digits;
    while (end < text.size() && end - digits < 10 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == text.size()) return std::nullopt;
    const size_t count = end - digits;
    if (count == 0 || count > 9 || text[end] != ' ') continue;
    const int pid = std::stoi(std::string(text.substr(digits, count)));
    if (pid < 2) continue;
    const size_t version = end + 1;
    const size_t newline = text.find('\n', version);
    if (newline == text.npos) {
      if (text.size() - version <= 64) return std::nullopt;
      continue;
    }
    if (newline - version > 64) continue;
    return Found{at, newline + 1, pid, std::string(text.substr(version, newline - version))};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const size_t chunk = 1 + fuzz::take_byte(input) % 64;

  quorvane::PidMarker marker{std::string(kToken)};
  std::string text;
  for (size_t at = 0; at < input.size(); at += chunk) {
    text.append(input.substr(at, chunk));
    marker.scan(text);
  }

  const std::optional<Found> found = reference(input);
  if (!found) {
    FUZZ_CHECK(!marker.pid());
    FUZZ_CHECK(text == input);
    return 0;
  }
  FUZZ_CHECK(marker.pid() == found->pid);
  FUZZ_CHECK(marker.shell_version() == found->version);
  std::string expected(input.substr(0, found->at));
  expected.append(input.substr(found->end));
  FUZZ_CHECK(text == expected);
  return 0;
}
