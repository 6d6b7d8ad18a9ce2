// The control base directory rule and its safety checks, and the making of
// one control directory.
#include "backend/ssh/control_dir.h"

#include <grp.h>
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

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string user_name(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

// A user private group: named as we are, nobody else listed in it.
bool is_our_private_group(gid_t gid) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 65536);
  struct group entry;
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  std::string me = user_name(::geteuid());
  if (me.empty() || me != found->gr_name) return false;
  for (char** member = found->gr_mem; member && *member; ++member) {
    if (me != *member) return false;
  }
  return true;
}

// Why others could replace entries of this directory; nothing when they
// cannot.
std::optional<std::string> fault_of(const fs::path& at) {
  struct stat st;
  if (::lstat(at.c_str(), &st) != 0) {
    return "cannot inspect " + at.string() + ": " + errno_text(errno);
  }
  if (!S_ISDIR(st.st_mode)) return at.string() + " is not a directory";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return at.string() + " is owned by uid " + std::to_string(st.st_uid);
  }
  if ((st.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0 ||
      ((st.st_mode & S_IWGRP) != 0 && !is_our_private_group(st.st_gid))) {
    return at.string() + " is writable by group or others and has no sticky bit";
  }
  return std::nullopt;
}

// The first fault from `dir` (resolved) up to "/".
std::optional<std::string> fault_above(const fs::path& dir) {
  for (fs::path at = dir;; at = at.parent_path()) {
    if (auto fault = fault_of(at)) return fault;
    if (at == at.root_path()) return std::nullopt;
  }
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

ControlBase prepare_control_base(const fs::path& wanted) {
  const fs::path absolute = fs::absolute(wanted).lexically_normal();
  // The deepest directory that exists; what lies below it is made here.
  fs::path existing = absolute;
  std::vector<fs::path> missing;
  struct stat st;
  while (::lstat(existing.c_str(), &st) != 0 && errno == ENOENT && existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path dir = fs::canonical(existing, ec);
  if (ec) return {std::nullopt, false, "cannot resolve " + existing.string() + ": " + ec.message()};
  if (auto fault = fault_above(dir)) {
    return {std::nullopt, true, "unsafe control directory base " + wanted.string() + ": " + *fault};
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    dir /= *name;
    // Made in a directory only root or we can change, so it stays ours;
    // 0700 as XDG state directories are meant to be.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return {std::nullopt, false, "cannot create " + dir.string() + ": " + errno_text(errno)};
    }
    if (auto fault = fault_of(dir)) {
      return {std::nullopt, true,
              "unsafe control directory base " + wanted.string() + ": " + *fault};
    }
  }
  return {std::move(dir), false, {}};
}

std::optional<fs::path> make_control_dir(const fs::path& base, std::string& reason) {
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
      reason = "cannot create " + dir.string() + ": " + errno_text(errno);
      return std::nullopt;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      reason = dir.string() + " is not the private directory just made";
      return std::nullopt;  // left to whoever made it
    }
    return dir;
  }
  reason = "no free name for a control directory in " + base.string();
  return std::nullopt;
}

}  // namespace quorvane
