// The child is made as posix_spawn makes its own: a clone sharing our memory,
// with our thread suspended until it is done (CLONE_VM | CLONE_VFORK), so no
// copy of this large process is ever made. Joining a PID namespace only
// moves the children of whoever joins, so that first clone joins the
// namespaces and clones once more, as our child (CLONE_PARENT), the process
// that becomes the program. Between clone and exec only system calls run:
// everything they need (paths, arrays, groups) is built beforehand, and
// results come back through the shared job record.
#include "backend/enter.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif
#endif
#ifndef QV_CHILD_SIDE
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define QV_CHILD_SIDE
#endif
#endif

namespace quorvane {
namespace {

constexpr size_t kStackSize = 128 * 1024;  // for each of the two clones

// Everything the clones read and the one thing they write: the first error.
struct Job {
  const EnterPlan* plan;
  char* const* argv;
  char* const* envp;
  char* const* candidates;  // where the program may be, in search order
  int in_fd, out_fd, err_fd;
  const gid_t* groups;
  size_t group_count;
  uint64_t bounding_mask;
  uint32_t effective_mask[2];
  char* program_stack_top;
  // Written by the clones.
  int error = 0;
  pid_t program = -1;
};

QV_CHILD_SIDE void reset_signal_handlers() {
  // Our handlers are the interpreter's and must never run in the child; the
  // interpreter's ignored SIGPIPE and SIGXFSZ return to their defaults, as for
  // a local command.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) continue;
    bool ignored = action.sa_handler == SIG_IGN && sig != SIGPIPE && sig != SIGXFSZ;
    if (ignored || action.sa_handler == SIG_DFL) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

QV_CHILD_SIDE int become_program(void* arg) {
  Job* job = static_cast<Job*>(arg);
  const EnterPlan& plan = *job->plan;
  auto fail = [job](int error) {
    job->error = error;
    _exit(127);
  };
  for (const ResourceLimit& limit : plan.limits) {
    struct rlimit value {
      limit.soft, limit.hard
    };
    if (setrlimit(limit.resource, &value) != 0) fail(errno);
  }
  if (plan.bounding_caps) {
    for (int cap = 0; cap <= plan.last_cap && cap < 64; ++cap) {
      if (job->bounding_mask & (uint64_t{1} << cap)) continue;
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) fail(errno);
    }
  }
  if (setgroups(job->group_count, job->groups) != 0) fail(errno);
  if (setresgid(plan.user.gid, plan.user.gid, plan.user.gid) != 0) fail(errno);
  if (setresuid(plan.user.uid, plan.user.uid, plan.user.uid) != 0) fail(errno);
  if (plan.user.uid == 0 && plan.effective_caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
      data[i].effective = data[i].permitted = job->effective_mask[i];
    }
    if (syscall(SYS_capset, &header, data) != 0) fail(errno);
  }
  if (syscall(SYS_close_range, 3, ~0U, 0) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // posix_spawnp's search: a missing or unreachable candidate moves on, one
  // we may not execute is remembered, any other failure ends the search.
  bool denied = false;
  int error = ENOENT;
  for (char* const* candidate = job->candidates; *candidate; ++candidate) {
    execve(*candidate, job->argv, job->envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      break;
    }
  }
  fail(denied && error != ENOEXEC ? EACCES : error);
  return 127;
}

QV_CHILD_SIDE int join_container(void* arg) {
  Job* job = static_cast<Job*>(arg);
  const EnterPlan& plan = *job->plan;
  auto fail = [job](int error) {
    job->error = error;
    _exit(127);
  };
  reset_signal_handlers();
  if (dup2(job->in_fd, 0) < 0 || dup2(job->out_fd, 1) < 0 || dup2(job->err_fd, 2) < 0) {
    fail(errno);
  }
  if (setns(plan.pidfd, CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID |
                            CLONE_NEWCGROUP) != 0) {
    fail(errno);
  }
  if (fchdir(plan.root_fd) != 0 || chroot(".") != 0) fail(errno);
  if (chdir(plan.working_dir.empty() ? "/" : plan.working_dir.c_str()) != 0) fail(errno);
  pid_t program = clone(become_program, job->program_stack_top,
                        CLONE_VM | CLONE_VFORK | CLONE_PARENT | SIGCHLD, job);
  if (program < 0) fail(errno);
  job->program = program;
  _exit(0);
}

// A descriptor above 0-2 (dup2 then always clears close-on-exec) for
// /dev/null, opened before the child leaves our mount namespace.
int open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0 || fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const auto& word : words) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

int start_entered(const EnterPlan& plan, const SpawnSpec& spec, int out_fd, int err_fd,
                  pid_t& pid) {
  const std::string& program = spec.argv.front();
  if (program.empty()) return ENOENT;
  std::vector<std::string> candidates;
  if (program.find('/') != std::string::npos) {
    candidates.push_back(program);
  } else {
    for (const auto& dir : plan.path_dirs) {
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    }
  }
  std::vector<char*> argv = pointers(spec.argv);
  std::vector<char*> envp = pointers(plan.env);
  std::vector<char*> candidate_ptrs = pointers(candidates);

  Fd in, out;
  in.fd =
      spec.input == SpawnSpec::Input::Null ? open_null(O_RDONLY) : ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (in.fd < 0) return errno;
  if (out_fd < 0) {
    out.fd = open_null(O_WRONLY);
    if (out.fd < 0) return errno;
    out_fd = err_fd = out.fd;
  }

  Job job{};
  job.plan = &plan;
  job.argv = argv.data();
  job.envp = envp.data();
  job.candidates = candidate_ptrs.data();
  job.in_fd = in.fd;
  job.out_fd = out_fd;
  job.err_fd = err_fd;
  job.groups = plan.user.groups.data();
  job.group_count = plan.user.groups.size();
  if (plan.bounding_caps) {
    for (int cap : *plan.bounding_caps) {
      if (cap < 64) job.bounding_mask |= uint64_t{1} << cap;
    }
  }
  if (plan.effective_caps) {
    for (int cap : *plan.effective_caps) {
      if (cap < 64) job.effective_mask[cap / 32] |= 1u << (cap % 32);
    }
  }

  void* stacks = ::mmap(nullptr, 2 * kStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stacks == MAP_FAILED) return errno;
  char* base = static_cast<char*>(stacks);
  job.program_stack_top = base + 2 * kStackSize;

  // Every signal blocked across the clones: none may reach one of them while
  // it still runs our handlers on our memory.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  pid_t joiner = clone(join_container, base + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &job);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (joiner > 0) reap(joiner);
  ::munmap(stacks, 2 * kStackSize);

  if (joiner < 0) return clone_error;
  if (job.error != 0) {
    if (job.program > 0) reap(job.program);
    return job.error;
  }
  if (job.program <= 0) return ECHILD;
  pid = job.program;
  return 0;
}

}  // namespace quorvane
