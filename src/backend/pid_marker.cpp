// Finding and cutting out the marker line.
#include "backend/pid_marker.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>

namespace quorvane {
namespace {

// Linux caps pids at 2^22; nine digits still fit an int.
constexpr size_t kLongestPid = 9;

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

std::string PidMarker::report_prefix() const {
  return "$(printf '" + token_ + "%d\\n' \"$$\" >&2)";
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
    const size_t digits = at + token_.size();
    size_t end = digits;
    while (end < text.size() && end - digits <= kLongestPid && text[end] >= '0' &&
           text[end] <= '9') {
      ++end;
    }
    const size_t count = end - digits;
    if (count > kLongestPid) {
      resume_at_ = at + 1;  // not our line
      continue;
    }
    if (end == text.size()) {
      resume_at_ = at;  // the line is not complete yet
      return;
    }
    // Group 0 or 1 would mean the killer's own group, or init.
    const int pid = count == 0 ? 0 : std::stoi(text.substr(digits, count));
    if (text[end] != '\n' || pid < 2) {
      resume_at_ = at + 1;
      continue;
    }
    pid_ = pid;
    text.erase(at, end + 1 - at);
  }
}

}  // namespace quorvane
