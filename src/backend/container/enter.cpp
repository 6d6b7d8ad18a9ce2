// Each command is one posix_spawn of the entry program (enter/main.cpp) from
// its sealed memory file: posix_spawn's own child shares our memory only
// until that execve, on the host, where no container process can see it.
// The entry program joins the container and starts the program as our
// child, reports the program's pid on one pipe and exits; the program
// reports a failure before its execve on a second pipe, read once it ended.
#include "backend/container/enter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "backend/container/enter_image.h"

namespace quorvane {
namespace {

using enter::Report;
using enter::Stage;

// The entry program's descriptors are 0..kImageFd, placed by posix_spawn's
// dup2 actions. Each source is first lifted above them all, so that placing
// one never overwrites another still to be placed.
constexpr int kFirstFree = enter::kImageFd + 1;

class Placement {
 public:
  // False, with errno set, when `source` is not open or cannot be lifted.
  bool put(int target, int source) {
    if (source >= 0 && source < kFirstFree) {
      lifted_[target].reset(::fcntl(source, F_DUPFD_CLOEXEC, kFirstFree));
      source = lifted_[target].get();
    }
    sources_[target] = source;
    return source >= 0;
  }
  // The dup2 of every source to its place, then the close of everything else.
  int add_actions(posix_spawn_file_actions_t* actions) const {
    for (int target = 0; target < kFirstFree; ++target) {
      if (int error = posix_spawn_file_actions_adddup2(actions, sources_[target], target)) {
        return error;
      }
    }
    return posix_spawn_file_actions_addclosefrom_np(actions, kFirstFree);
  }

 private:
  int sources_[kFirstFree] = {};
  UniqueFd lifted_[kFirstFree];
};

int make_pipe(UniqueFd& read_end, UniqueFd& write_end, int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

bool read_report(int fd, Report& report) {
  auto* at = reinterpret_cast<char*>(&report);
  size_t have = 0;
  while (have < sizeof report) {
    ssize_t got = ::read(fd, at + have, sizeof report - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string mask_word(const std::optional<std::vector<int>>& caps) {
  if (!caps) return "-";
  uint64_t mask = 0;
  for (int cap : *caps) {
    if (cap >= 0 && cap < 64) mask |= uint64_t{1} << cap;
  }
  return hex(mask);
}

// posix_spawn's attributes and actions, released on every path.
struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
};

// The entry program's descriptors, each from where it comes from.
using EntryFds = std::array<int, kFirstFree>;

// posix_spawn of the entry program with `fds` as its descriptors; returns 0
// or the errno of the failure.
int spawn_entry(char* const* argv, const EntryFds& fds, pid_t& entry) {
  Placement placement;
  for (int target = 0; target < kFirstFree; ++target) {
    if (!placement.put(target, fds[target])) return errno ? errno : EBADF;
  }
  Spawn spawn;
  if (int error = placement.add_actions(&spawn.actions)) return error;
  // Every signal blocked until the program's execve (the entry program has
  // no handler to run); SIGPIPE and SIGXFSZ, which the interpreter ignores,
  // back at their default actions, as for a local command.
  sigset_t all, defaults;
  sigfillset(&all);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&spawn.attr, &all);
  posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", enter::kImageFd);
  char* no_environment[] = {nullptr};
  return posix_spawn(&entry, path, &spawn.actions, &spawn.attr, argv, no_environment);
}

}  // namespace

void prepare_entry_words(EnterPlan& plan) {
  std::vector<std::string>& words = plan.entry_words;
  words.assign(enter::kArgEnvCount, std::string());
  words[0] = "quorvane-enter";
  words[enter::kArgWorkingDir] = plan.working_dir.empty() ? "/" : plan.working_dir;
  words[enter::kArgUid] = std::to_string(plan.user.uid);
  words[enter::kArgGid] = std::to_string(plan.user.gid);
  for (gid_t group : plan.user.groups) {
    if (!words[enter::kArgGroups].empty()) words[enter::kArgGroups] += ",";
    words[enter::kArgGroups] += std::to_string(group);
  }
  words[enter::kArgBounding] = mask_word(plan.bounding_caps);
  words[enter::kArgEffective] = mask_word(plan.effective_caps);
  words[enter::kArgLastCap] = std::to_string(std::min(plan.last_cap, 63));
  for (const ResourceLimit& limit : plan.limits) {
    std::string& text = words[enter::kArgLimits];
    if (!text.empty()) text += ";";
    text += std::to_string(limit.resource) + "," + std::to_string(limit.soft) + "," +
            std::to_string(limit.hard);
  }
  words.push_back(std::to_string(plan.env.size()));
  words.insert(words.end(), plan.env.begin(), plan.env.end());
}

EnterStart::~EnterStart() {
  if (entry_ > 0) reap(entry_);
}

std::optional<EnterFailure> EnterStart::program_failure() {
  if (program_report_.get() < 0) return std::nullopt;
  Report report{};
  // Non-blocking, and the program has ended: whatever it said is there.
  bool said = read_report(program_report_.get(), report);
  program_report_.reset();
  if (!said) return std::nullopt;
  return EnterFailure{static_cast<Stage>(report.stage), report.error};
}

int start_entered(const EnterPlan& plan, const SpawnSpec& spec, int out_fd, int err_fd, pid_t& pid,
                  EnterStart& start) {
  auto failed = [&start](Stage stage, int error) {
    start.failure = EnterFailure{stage, error};
    return error;
  };
  const std::string& program = spec.argv.front();
  if (program.empty()) return failed(Stage::Exec, ENOENT);

  std::vector<std::string> candidates;
  if (program.find('/') != std::string::npos) {
    candidates.push_back(program);
  } else {
    for (const auto& dir : plan.path_dirs) {
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    }
  }
  std::string candidate_count = std::to_string(candidates.size());
  std::vector<char*> argv;
  argv.reserve(plan.entry_words.size() + candidates.size() + spec.argv.size() + 3);
  for (const auto& word : plan.entry_words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(candidate_count.data());
  for (auto& word : candidates) argv.push_back(word.data());
  argv.push_back(const_cast<char*>("--"));
  for (const auto& word : spec.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  const int image = entry_program_fd();
  if (image < 0) return failed(Stage::Spawn, -image);
  UniqueFd entry_read, entry_write, program_read, program_write;
  if (int error = make_pipe(entry_read, entry_write, 0)) return failed(Stage::Spawn, error);
  if (int error = make_pipe(program_read, program_write, O_NONBLOCK)) {
    return failed(Stage::Spawn, error);
  }
  EntryFds fds;
  UniqueFd null_in, null_out;
  if (spec.input == SpawnSpec::Input::Null) {
    null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    fds[0] = null_in.get();
  } else if (spec.input == SpawnSpec::Input::Given) {
    fds[0] = spec.given_fd;
  } else {
    fds[0] = 0;
  }
  if (out_fd < 0) {
    null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    out_fd = err_fd = null_out.get();
  }
  fds[1] = out_fd;
  fds[2] = err_fd;
  fds[enter::kEntryReportFd] = entry_write.get();
  fds[enter::kProgramReportFd] = program_write.get();
  fds[enter::kPidFd] = plan.pidfd.get();
  fds[enter::kRootFd] = plan.root_fd.get();
  fds[enter::kImageFd] = image;
  pid_t entry = -1;
  if (int error = spawn_entry(argv.data(), fds, entry)) return failed(Stage::Spawn, error);
  // Only the entry program and the program may hold the write ends now, so
  // that an end of file means they are done.
  entry_write.reset();
  program_write.reset();

  Report report{};
  bool said = read_report(entry_read.get(), report);
  if (!said || static_cast<Stage>(report.stage) != Stage::Started || report.pid <= 0) {
    reap(entry);
    if (!said) return failed(Stage::Unreported, ECHILD);
    return failed(static_cast<Stage>(report.stage), report.error ? report.error : EPROTO);
  }
  // The program runs; the entry program is exiting and is reaped later, so
  // that waiting for that never delays the program's start.
  start.entry_ = entry;
  pid = report.pid;
  start.program_report_ = std::move(program_read);
  return 0;
}

const char* enter_stage_words(enter::Stage stage) {
  switch (stage) {
    case Stage::Started:
      return "started";
    case Stage::Arguments:
      return "reading the entry program's arguments";
    case Stage::Session:
    case Stage::ProgramSession:
      return "starting a session";
    case Stage::Dumpable:
      return "making the entry program non-dumpable";
    case Stage::Join:
      return "joining the container's namespaces";
    case Stage::Root:
      return "changing to the container's root";
    case Stage::Fork:
      return "starting the program's process";
    case Stage::WorkingDirectory:
      return "changing to the working directory";
    case Stage::Limits:
      return "setting the resource limits";
    case Stage::BoundingSet:
      return "dropping capabilities from the bounding set";
    case Stage::AmbientSet:
      return "clearing the ambient capabilities";
    case Stage::Groups:
      return "setting the supplementary groups";
    case Stage::Gid:
      return "setting the group id";
    case Stage::Uid:
      return "setting the user id";
    case Stage::Capabilities:
      return "setting the capabilities";
    case Stage::Exec:
      return "executing the program";
    case Stage::Spawn:
      return "starting the entry program";
    case Stage::Unreported:
      return "the entry program ended without a report";
  }
  return "entering the container";
}

}  // namespace quorvane
