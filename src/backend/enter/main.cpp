// The entry program: runs one command inside a container's namespaces for the
// module (src/backend/enter.cpp), which executes it from a sealed copy in
// memory with no environment, every signal blocked and only the descriptors
// of protocol.h. It shares no memory with the module's process and keeps
// none of its descriptors; like an OCI runtime's staged entry (runc's
// nsexec), it goes in two stages:
//
// 1. Here, on the host: drop every other descriptor; become non-dumpable, so
//    that nothing in the container may trace us or read our memory,
//    environment or descriptors through /proc until execve (the flag passes
//    to the program and holds until its execve); leave the caller's session;
//    join the namespaces through the pidfd and change root through the root
//    descriptor, then close both.
// 2. The program: a clone with CLONE_PARENT, so that it is the module's own
//    child (followed, waited for and killed as any other) and the only
//    process of ours the container's PID namespace ever holds. It starts a
//    session and process group of its own, so that `kill 0`, or a terminal
//    opened from inside, reaches nothing of the caller's; changes to the
//    working directory; sets limits, bounding set, groups, ids and
//    capabilities; and executes the program, searching as posix_spawnp does.
//
// Every failure is reported as {stage, errno} on the stage's own pipe; the
// first stage reports its success as the program's pid. The program's pipe
// is close-on-exec (the one descriptor besides its standard streams that it
// holds, and only until execve): its end of file with nothing on it is a
// successful exec. Nothing is printed: the standard streams are the
// program's.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol.h"

namespace {

using quorvane::enter::Report;
using quorvane::enter::Stage;
namespace enter = quorvane::enter;

constexpr uint32_t kNoId = 0xFFFFFFFF;  // setres[ug]id's "unchanged"

struct Limit {
  int resource;
  rlimit value;
};

// The command, as the arguments describe it.
struct Plan {
  const char* working_dir;
  uint32_t uid, gid;
  gid_t* groups;
  size_t group_count;
  bool has_bounding, has_effective;
  uint64_t bounding, effective;
  int last_cap;
  Limit limits[RLIM_NLIMITS];
  size_t limit_count;
  char** envp;
  char** candidates;  // where the program may be, in search order
  char** argv;
};

[[noreturn]] void fail(int report_fd, Stage stage, int error) {
  Report report{static_cast<int32_t>(stage), error, 0};
  ssize_t ignored = write(report_fd, &report, sizeof report);
  (void)ignored;
  _exit(127);
}

// Digits in `base` up to `*end` (which must then be at `stop`), no sign.
bool number(const char* text, int base, uint64_t& value, char stop = '\0',
            const char** end = nullptr) {
  if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
  errno = 0;
  char* after = nullptr;
  value = std::strtoull(text, &after, base);
  if (errno != 0 || after == text || *after != stop) return false;
  if (end) *end = after;
  return true;
}

bool id(const char* text, uint32_t& out) {
  uint64_t value = 0;
  if (!number(text, 10, value) || value >= kNoId) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

bool mask(const char* text, bool& present, uint64_t& out) {
  present = std::strcmp(text, "-") != 0;
  return !present || number(text, 16, out);
}

// "1,2,3"
bool groups(const char* text, Plan& plan) {
  size_t count = *text ? 1 : 0;
  for (const char* c = text; *c; ++c) count += *c == ',';
  plan.groups = static_cast<gid_t*>(std::calloc(count + 1, sizeof(gid_t)));
  if (!plan.groups) return false;
  for (plan.group_count = 0; plan.group_count < count; ++plan.group_count) {
    uint64_t value = 0;
    const char* end = nullptr;
    bool last = plan.group_count + 1 == count;
    if (!number(text, 10, value, last ? '\0' : ',', &end) || value >= kNoId) return false;
    plan.groups[plan.group_count] = static_cast<gid_t>(value);
    text = end + (last ? 0 : 1);
  }
  return true;
}

// "resource,soft,hard;..."
bool limits(const char* text, Plan& plan) {
  plan.limit_count = 0;
  while (*text) {
    if (plan.limit_count == RLIM_NLIMITS) return false;
    uint64_t resource = 0, soft = 0, hard = 0;
    const char* end = nullptr;
    if (!number(text, 10, resource, ',', &end) || resource >= RLIM_NLIMITS) return false;
    if (!number(end + 1, 10, soft, ',', &end)) return false;
    char stop = std::strchr(end + 1, ';') ? ';' : '\0';
    if (!number(end + 1, 10, hard, stop, &end)) return false;
    plan.limits[plan.limit_count++] = {static_cast<int>(resource), {soft, hard}};
    text = *end ? end + 1 : end;
  }
  return true;
}

// A count, then that many words, as a null-terminated array; `at` moves past.
char** words(int argc, char** argv, int& at) {
  uint64_t count = 0;
  if (at >= argc || !number(argv[at], 10, count) || count > static_cast<uint64_t>(argc - at - 1)) {
    return nullptr;
  }
  auto** out = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
  if (!out) return nullptr;
  for (uint64_t i = 0; i < count; ++i) out[i] = argv[at + 1 + i];
  at += static_cast<int>(count) + 1;
  return out;
}

bool parse(int argc, char** argv, Plan& plan) {
  using namespace enter;
  if (argc <= kArgEnvCount) return false;
  uint64_t last_cap = 0;
  plan.working_dir = *argv[kArgWorkingDir] ? argv[kArgWorkingDir] : "/";
  if (!id(argv[kArgUid], plan.uid) || !id(argv[kArgGid], plan.gid) ||
      !groups(argv[kArgGroups], plan) ||
      !mask(argv[kArgBounding], plan.has_bounding, plan.bounding) ||
      !mask(argv[kArgEffective], plan.has_effective, plan.effective) ||
      !number(argv[kArgLastCap], 10, last_cap) || last_cap > 63 ||
      !limits(argv[kArgLimits], plan)) {
    return false;
  }
  plan.last_cap = static_cast<int>(last_cap);
  int at = kArgEnvCount;
  plan.envp = words(argc, argv, at);
  plan.candidates = plan.envp ? words(argc, argv, at) : nullptr;
  plan.argv = argv + at;
  return plan.candidates && at < argc;  // the program's argv has its name at least
}

[[noreturn]] void become_program(const Plan& plan) {
  const int report = enter::kProgramReportFd;
  if (setsid() < 0) fail(report, Stage::ProgramSession, errno);
  if (chdir(plan.working_dir) != 0) fail(report, Stage::WorkingDirectory, errno);
  for (size_t i = 0; i < plan.limit_count; ++i) {
    if (setrlimit(static_cast<__rlimit_resource_t>(plan.limits[i].resource),
                  &plan.limits[i].value) != 0) {
      fail(report, Stage::Limits, errno);
    }
  }
  if (plan.has_bounding) {
    for (int cap = 0; cap <= plan.last_cap; ++cap) {
      if (plan.bounding & (uint64_t{1} << cap)) continue;
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        fail(report, Stage::BoundingSet, errno);
      }
    }
  }
  // None of ours passes on (EINVAL: a kernel without ambient capabilities).
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    fail(report, Stage::AmbientSet, errno);
  }
  // The raw calls: glibc's would first try to tell threads we do not have.
  if (syscall(SYS_setgroups, plan.group_count, plan.groups) != 0)
    fail(report, Stage::Groups, errno);
  if (syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) fail(report, Stage::Gid, errno);
  if (syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) fail(report, Stage::Uid, errno);
  if (plan.uid == 0 && plan.has_effective) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
      data[i].effective = data[i].permitted = static_cast<uint32_t>(plan.effective >> (32 * i));
    }
    if (syscall(SYS_capset, &header, data) != 0) fail(report, Stage::Capabilities, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // posix_spawnp's search: a missing or unreachable candidate moves on, one
  // we may not execute is remembered, any other failure ends the search.
  bool denied = false;
  int error = ENOENT;
  for (char** candidate = plan.candidates; *candidate; ++candidate) {
    execve(*candidate, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      break;
    }
  }
  fail(report, Stage::Exec, denied && error != ENOEXEC ? EACCES : error);
}

}  // namespace

int main(int argc, char** argv) {
  const int report = enter::kEntryReportFd;
  // Whatever else the spawner let through, our own image among it.
  if (syscall(SYS_close_range, enter::kImageFd, ~0U, 0) != 0) fail(report, Stage::Arguments, errno);
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail(report, Stage::Dumpable, errno);
  if (setsid() < 0) fail(report, Stage::Session, errno);
  Plan plan{};
  if (!parse(argc, argv, plan)) fail(report, Stage::Arguments, EINVAL);

  if (setns(enter::kPidFd, CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID |
                               CLONE_NEWCGROUP) != 0) {
    fail(report, Stage::Join, errno);
  }
  if (fchdir(enter::kRootFd) != 0 || chroot(".") != 0) fail(report, Stage::Root, errno);
  close(enter::kPidFd);
  close(enter::kRootFd);
  fcntl(report, F_SETFD, FD_CLOEXEC);
  fcntl(enter::kProgramReportFd, F_SETFD, FD_CLOEXEC);

  // A fork that leaves the program to our parent. Between here and its
  // execve the program makes system calls only.
  long pid = syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
  if (pid < 0) fail(report, Stage::Fork, errno);
  if (pid == 0) {
    close(report);
    become_program(plan);
  }
  Report started{static_cast<int32_t>(Stage::Started), 0, static_cast<int32_t>(pid)};
  return write(report, &started, sizeof started) == sizeof started ? 0 : 1;
}
