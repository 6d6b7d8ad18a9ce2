#include "backend/ssh/process_exit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace quorvane {
namespace {

// include/linux/sched.h: "getting shut down", set by exit_signals() at the
// start of do_exit(), before exit_files().
constexpr uint64_t kPfExiting = 0x4;

// What one read of a small /proc file gives: its text, or an errno.
struct SmallRead {
  std::string_view text;
  int error = 0;
};

SmallRead read_small(const char* path, std::array<char, 512>& buffer) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  int error = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return {{}, error};
  return {std::string_view(buffer.data(), static_cast<size_t>(n)), 0};
}

// The next space-separated word of `text`, taken off it.
std::string_view next_word(std::string_view& text) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) start = text.size();
  text.remove_prefix(start);
  size_t end = std::min(text.find(' '), text.size());
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

}  // namespace

pid_t pid_of_pidfd(int pidfd) {
  if (pidfd < 0) return 0;
  std::array<char, 512> buffer;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  SmallRead read = read_small(path, buffer);
  constexpr std::string_view kLabel = "\nPid:";
  size_t at = read.text.find(kLabel);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = read.text.substr(at + kLabel.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  long pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  return ec == std::errc() && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool stat_shows_exit(std::string_view stat) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags ...": the
  // command name may hold spaces and parentheses, so fields count from the
  // last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  std::string_view state = next_word(rest);
  if (state == "Z" || state == "X" || state == "x") return true;
  for (int skipped = 0; skipped < 5; ++skipped) next_word(rest);  // ppid .. tpgid
  std::string_view flags_word = next_word(rest);
  uint64_t flags = 0;
  auto [end, ec] = std::from_chars(flags_word.data(), flags_word.data() + flags_word.size(), flags);
  return state.size() == 1 && ec == std::errc() && (flags & kPfExiting) != 0;
}

bool process_exiting(pid_t pid) {
  std::array<char, 512> buffer;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  SmallRead read = read_small(path, buffer);
  // Reaped: its entry is gone (or goes while we read it).
  if (read.error == ENOENT || read.error == ESRCH) return true;
  if (read.error == 0 && read.text.empty()) return true;
  return read.error == 0 && stat_shows_exit(read.text);
}

}  // namespace quorvane
