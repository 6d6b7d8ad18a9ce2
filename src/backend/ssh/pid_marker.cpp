// Finding and cutting out the marker line.
#include "backend/ssh/pid_marker.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

namespace quorvane {
namespace {

// Linux caps pids at 2^22; nine digits still fit an int.
constexpr size_t kLongestPid = 9;
// Bash's version texts are about twenty bytes ("5.2.15(1)-release").
constexpr size_t kLongestVersion = 64;

// The digits of `text` from `at` (at most `most` of them, `most` < 19), as
// a number; `at` moves past them.
std::optional<int64_t> number_at(std::string_view text, size_t& at, size_t most) {
  size_t end = at;
  while (end < text.size() && end - at < most && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at) return std::nullopt;
  int64_t value = 0;
  for (; at < end; ++at) value = value * 10 + (text[at] - '0');
  return value;
}

}  // namespace

PidMarker PidMarker::random() {
  // A seed per process and a counter, mixed (splitmix64): tokens differ
  // between commands and cannot be guessed by a program printing things.
  // No thread_local state: the module's TLS has to fit the static block.
  static const uint64_t seed = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = seed + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1) + 1);
  bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9ULL;
  bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebULL;
  bits ^= bits >> 31;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = "qv-pgid-";
  for (int i = 0; i < 16; ++i, bits >>= 4) token += kHex[bits & 15];
  token += ':';
  return PidMarker(std::move(token));
}

std::string PidMarker::report_prefix(Form form) const {
  const std::string report = "printf '" + token_ + "%d %s\\n' \"$$\" \"${BASH_VERSION-}\" >&2";
  return form == Form::Glued ? "$(" + report + ")" : report + "; ";
}

void PidMarker::scan(std::string& text) {
  while (!pid_) {
    const size_t at = text.find(token_, resume_at_);
    if (at == std::string::npos) {
      // The end may hold the start of a token still arriving.
      if (text.size() >= token_.size()) {
        resume_at_ = std::max(resume_at_, text.size() - token_.size() + 1);
      }
      return;
    }
    // The token, the pid, one blank, the version (maybe empty), a newline.
    const size_t digits_at = at + token_.size();
    size_t end = digits_at;
    const std::optional<int64_t> pid = number_at(text, end, kLongestPid + 1);
    if (end == text.size()) {
      resume_at_ = at;  // the line is not complete yet
      return;
    }
    // Group 0 or 1 would mean the killer's own group, or init.
    if (!pid || end - digits_at > kLongestPid || *pid < 2 || text[end] != ' ') {
      resume_at_ = at + 1;  // not our line
      continue;
    }
    const size_t version_at = end + 1;
    const size_t window = std::min(text.size() - version_at, kLongestVersion + 1);
    const size_t newline = std::string_view(text).substr(version_at, window).find('\n');
    if (newline == std::string_view::npos) {
      if (window <= kLongestVersion) {
        resume_at_ = at;  // the line is not complete yet
        return;
      }
      resume_at_ = at + 1;
      continue;
    }
    pid_ = static_cast<int>(*pid);
    shell_version_ = text.substr(version_at, newline);
    text.erase(at, version_at + newline + 1 - at);
  }
}

bool execs_last_of_list(std::string_view bash_version) {
  size_t at = 0;
  const std::optional<int64_t> major = number_at(bash_version, at, 3);
  if (!major || at >= bash_version.size() || bash_version[at] != '.') return false;
  ++at;
  const std::optional<int64_t> minor = number_at(bash_version, at, 3);
  return minor && (*major > 5 || (*major == 5 && *minor >= 2));
}

}  // namespace quorvane
