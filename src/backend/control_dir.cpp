// The control base directory rule and its safety checks, and the making of
// one control directory.
#include "backend/control_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

std::string password_db_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir) {
    return {};
  }
  return found->pw_dir;
}

bool owned_by_root_or_us(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Others may create, rename or remove entries in it.
bool open_to_others(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

}  // namespace

std::optional<fs::path> requested_control_base() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME")) {
    if (xdg[0] == '/') return fs::path(xdg);
    return std::nullopt;
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    home = password_db_home();
  }
  if (home.empty() || home[0] != '/') return std::nullopt;
  return fs::path(home) / ".local" / "state";
}

std::optional<std::string> make_base_private(fs::path& dir) {
  std::error_code ec;
  fs::path resolved = fs::canonical(dir, ec);
  if (ec) return "cannot resolve " + dir.string() + ": " + ec.message();
  // From the base up to "/": each is a real directory (resolved, and checked
  // without following links), so nothing on the way can be swapped by anyone
  // but root or us.
  for (fs::path at = resolved;; at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      return "cannot inspect " + at.string() + ": " + std::generic_category().message(errno);
    }
    if (!S_ISDIR(st.st_mode)) return at.string() + " is not a directory";
    if (!owned_by_root_or_us(st)) {
      return at.string() + " is owned by uid " + std::to_string(st.st_uid);
    }
    if (open_to_others(st)) {
      return at.string() + " is writable by group or others and has no sticky bit";
    }
    if (at == at.root_path()) break;
  }
  dir = std::move(resolved);
  return std::nullopt;
}

std::optional<fs::path> make_control_dir(const fs::path& base) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".ssh-connection";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
    fs::path dir = base / name;
    // 0700: the socket inside runs commands as the remote user.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      return std::nullopt;  // not what we made: leave it to whoever did
    }
    return dir;
  }
  return std::nullopt;
}

}  // namespace quorvane
