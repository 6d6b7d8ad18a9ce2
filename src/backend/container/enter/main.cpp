// The entry program: runs one command inside a container's namespaces for the
// module (src/backend/container/enter.cpp), which executes it from a sealed copy in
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
// 2. The program: a fork with CLONE_PARENT, so that it is the module's own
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
// program's. Built without a C library (system.h).
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>
#include <linux/resource.h>
#include <linux/sched.h>

#include "protocol.h"
#include "system.h"

namespace {

namespace enter = quorvane::enter;
namespace sys = quorvane::enter::sys;
using enter::Report;
using enter::Stage;

constexpr uint64_t kNoId = 0xFFFFFFFF;  // setres[ug]id's "unchanged"
constexpr int kLimitKinds = 16;         // RLIM_NLIMITS
constexpr int kMaxGroups = 65536;       // NGROUPS_MAX
constexpr int kSigchld = 17;

struct Limit {
  unsigned resource;
  rlimit64 value;
};

// The command, as the arguments describe it.
struct Plan {
  const char* working_dir;
  uint64_t uid, gid;
  uint32_t groups[kMaxGroups];
  uint64_t group_count;
  bool has_bounding, has_effective;
  uint64_t bounding, effective;
  uint64_t last_cap;
  Limit limits[kLimitKinds];
  int limit_count;
  char** envp;
  char** candidates;  // where the program may be, in search order
  char** argv;
};

Plan plan;  // large (the groups), so not on the stack

[[noreturn]] void fail(int report_fd, Stage stage, long result) {
  Report report{static_cast<int32_t>(stage), static_cast<int32_t>(-result), 0};
  sys::call(__NR_write, report_fd, &report, sizeof report);
  sys::exit(127);
}

bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Digits in `base` (10 or 16), no sign, at least one, ending at `stop`;
// `*end` is then at the stop.
bool number(const char* text, int base, uint64_t& value, char stop = '\0',
            const char** end = nullptr) {
  value = 0;
  const char* c = text;
  for (;; ++c) {
    int digit = *c >= '0' && *c <= '9'                 ? *c - '0'
                : base == 16 && *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
                                                       : -1;
    if (digit < 0) break;
    if (value > (~uint64_t{0} - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (c == text || *c != stop) return false;
  if (end) *end = c;
  return true;
}

bool id(const char* text, uint64_t& value) { return number(text, 10, value) && value < kNoId; }

bool mask(const char* text, bool& present, uint64_t& value) {
  present = !same(text, "-");
  return !present || number(text, 16, value);
}

// "1,2,3"
bool groups(const char* text) {
  plan.group_count = 0;
  while (*text) {
    if (plan.group_count == kMaxGroups) return false;
    uint64_t value = 0;
    const char* end = nullptr;
    const char* comma = text;
    while (*comma && *comma != ',') ++comma;
    if (!number(text, 10, value, *comma, &end) || value >= kNoId) return false;
    plan.groups[plan.group_count++] = static_cast<uint32_t>(value);
    text = *end ? end + 1 : end;
    if (*end && !*text) return false;  // a trailing comma
  }
  return true;
}

// "resource,soft,hard;..."
bool limits(const char* text) {
  plan.limit_count = 0;
  while (*text) {
    if (plan.limit_count == kLimitKinds) return false;
    uint64_t resource = 0, soft = 0, hard = 0;
    const char* end = nullptr;
    if (!number(text, 10, resource, ',', &end) || resource >= kLimitKinds) return false;
    if (!number(end + 1, 10, soft, ',', &end)) return false;
    const char* semicolon = end + 1;
    while (*semicolon && *semicolon != ';') ++semicolon;
    if (!number(end + 1, 10, hard, *semicolon, &end)) return false;
    plan.limits[plan.limit_count++] = {static_cast<unsigned>(resource), {soft, hard}};
    text = *end ? end + 1 : end;
    if (*end && !*text) return false;
  }
  return true;
}

// A count at argv[at], then that many words, ended in place: the word after
// them (the next count, or the "--" after the candidates) becomes the null
// that ends the array. `at` moves to that word.
char** words(int argc, char** argv, int& at) {
  uint64_t count = 0;
  if (at >= argc || !number(argv[at], 10, count) || count >= static_cast<uint64_t>(argc - at - 1)) {
    return nullptr;
  }
  char** first = argv + at + 1;
  at += static_cast<int>(count) + 1;
  return first;
}

bool parse(int argc, char** argv) {
  if (argc <= enter::kArgEnvCount) return false;
  plan.working_dir = *argv[enter::kArgWorkingDir] ? argv[enter::kArgWorkingDir] : "/";
  if (!id(argv[enter::kArgUid], plan.uid) || !id(argv[enter::kArgGid], plan.gid) ||
      !groups(argv[enter::kArgGroups]) ||
      !mask(argv[enter::kArgBounding], plan.has_bounding, plan.bounding) ||
      !mask(argv[enter::kArgEffective], plan.has_effective, plan.effective) ||
      !number(argv[enter::kArgLastCap], 10, plan.last_cap) || plan.last_cap > 63 ||
      !limits(argv[enter::kArgLimits])) {
    return false;
  }
  int at = enter::kArgEnvCount;
  plan.envp = words(argc, argv, at);
  if (!plan.envp) return false;
  char** env_end = argv + at;  // the candidates' count: read it before it ends the environment
  plan.candidates = words(argc, argv, at);
  if (!plan.candidates || at + 1 >= argc || !same(argv[at], "--")) return false;
  *env_end = nullptr;
  argv[at] = nullptr;
  plan.argv = argv + at + 1;
  return true;
}

[[noreturn]] void become_program() {
  const int report = enter::kProgramReportFd;
  long result = 0;
  if ((result = sys::call(__NR_setsid)) < 0) fail(report, Stage::ProgramSession, result);
  if ((result = sys::call(__NR_chdir, plan.working_dir)) < 0) {
    fail(report, Stage::WorkingDirectory, result);
  }
  for (int i = 0; i < plan.limit_count; ++i) {
    result = sys::call(__NR_prlimit64, 0, plan.limits[i].resource, &plan.limits[i].value, 0);
    if (result < 0) fail(report, Stage::Limits, result);
  }
  if (plan.has_bounding) {
    for (uint64_t cap = 0; cap <= plan.last_cap; ++cap) {
      if (plan.bounding & (uint64_t{1} << cap)) continue;
      result = sys::call(__NR_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0);
      if (result < 0 && result != -EINVAL) fail(report, Stage::BoundingSet, result);
    }
  }
  // None of ours passes on (EINVAL: a kernel without ambient capabilities).
  result = sys::call(__NR_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (result < 0 && result != -EINVAL) fail(report, Stage::AmbientSet, result);
  if ((result = sys::call(__NR_setgroups, plan.group_count, plan.groups)) < 0) {
    fail(report, Stage::Groups, result);
  }
  if ((result = sys::call(__NR_setresgid, plan.gid, plan.gid, plan.gid)) < 0) {
    fail(report, Stage::Gid, result);
  }
  if ((result = sys::call(__NR_setresuid, plan.uid, plan.uid, plan.uid)) < 0) {
    fail(report, Stage::Uid, result);
  }
  if (plan.uid == 0 && plan.has_effective) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
      data[i].effective = data[i].permitted = static_cast<uint32_t>(plan.effective >> (32 * i));
    }
    if ((result = sys::call(__NR_capset, &header, data)) < 0) {
      fail(report, Stage::Capabilities, result);
    }
  }
  uint64_t none = 0;
  sys::call(__NR_rt_sigprocmask, 2 /* SIG_SETMASK */, &none, 0, sizeof none);

  // posix_spawnp's search: a missing or unreachable candidate moves on, one
  // we may not execute is remembered, any other failure ends the search.
  bool denied = false;
  long error = -ENOENT;
  for (char** candidate = plan.candidates; *candidate; ++candidate) {
    error = sys::call(__NR_execve, *candidate, plan.argv, plan.envp);
    if (error == -EACCES) {
      denied = true;
    } else if (error != -ENOENT && error != -ENOTDIR && error != -ESTALE && error != -ENODEV &&
               error != -ETIMEDOUT) {
      break;
    }
  }
  fail(report, Stage::Exec, denied && error != -ENOEXEC ? -EACCES : error);
}

}  // namespace

extern "C" int enter_main(int argc, char** argv) {
  const int report = enter::kEntryReportFd;
  long result = 0;
  // Whatever else the spawner let through, our own image among it.
  if ((result = sys::call(__NR_close_range, enter::kImageFd, ~0U, 0)) < 0) {
    fail(report, Stage::Arguments, result);
  }
  if ((result = sys::call(__NR_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0)) < 0) {
    fail(report, Stage::Dumpable, result);
  }
  if ((result = sys::call(__NR_setsid)) < 0) fail(report, Stage::Session, result);
  if (!parse(argc, argv)) fail(report, Stage::Arguments, -EINVAL);
  // Named after the descriptor it was executed through ("7") otherwise; the
  // program's process shows this name until its execve.
  sys::call(__NR_prctl, PR_SET_NAME, "quorvane-enter", 0, 0, 0);

  result = sys::call(
      __NR_setns, enter::kPidFd,
      CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWCGROUP);
  if (result < 0) fail(report, Stage::Join, result);
  if ((result = sys::call(__NR_fchdir, enter::kRootFd)) < 0 ||
      (result = sys::call(__NR_chroot, ".")) < 0) {
    fail(report, Stage::Root, result);
  }
  sys::call(__NR_close, enter::kPidFd);
  sys::call(__NR_close, enter::kRootFd);
  sys::call(__NR_fcntl, report, F_SETFD, FD_CLOEXEC);
  sys::call(__NR_fcntl, enter::kProgramReportFd, F_SETFD, FD_CLOEXEC);

  // A fork that leaves the program to our parent.
  long pid = sys::call(__NR_clone, CLONE_PARENT | kSigchld, 0, 0, 0, 0);
  if (pid < 0) fail(report, Stage::Fork, pid);
  if (pid == 0) {
    sys::call(__NR_close, report);
    become_program();
  }
  Report started{static_cast<int32_t>(Stage::Started), 0, static_cast<int32_t>(pid)};
  return sys::call(__NR_write, report, &started, sizeof started) == sizeof started ? 0 : 1;
}

// The process entry: enter_main(argc, argv) on an aligned stack, its result
// the exit status.
extern "C" [[noreturn]] void enter_start(long* stack) {
  sys::exit(enter_main(static_cast<int>(stack[0]), reinterpret_cast<char**>(stack + 1)));
}
#if defined(__x86_64__)
__asm__(
    ".text\n.globl _start\n_start:\n  xor %rbp, %rbp\n  mov %rsp, %rdi\n  and $-16, %rsp\n"
    "  call enter_start\n  hlt\n");
#elif defined(__aarch64__)
__asm__(
    ".text\n.globl _start\n_start:\n  mov x29, #0\n  mov x30, #0\n  mov x0, sp\n"
    "  and x1, x0, #-16\n  mov sp, x1\n  bl enter_start\n  brk #0\n");
#endif

// What the compiler may call for copies and clears of its own.
extern "C" void* memset(void* to, int byte, size_t size) {
  auto* p = static_cast<volatile unsigned char*>(to);
  while (size--) *p++ = static_cast<unsigned char>(byte);
  return to;
}
extern "C" void* memcpy(void* to, const void* from, size_t size) {
  auto* p = static_cast<volatile unsigned char*>(to);
  const auto* q = static_cast<const unsigned char*>(from);
  while (size--) *p++ = *q++;
  return to;
}
