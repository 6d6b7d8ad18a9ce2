// The first process is trusted only as far as it is checked: a pid read from
// the engine may have been reused by the time we open it, and entering a
// host process's namespaces would run commands on the host. Files are read
// from inside the container's root as a container root would have them
// read: never a device, a FIFO or a file of the kernel's, never without a
// bound.
#include "backend/container/enter_plan.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "backend/child.h"
#include "backend/unique_fd.h"

namespace quorvane {
namespace {

// Far above any real user database; what a file may hold before it is
// refused rather than read.
constexpr size_t kMaxFileSize = 4 << 20;
constexpr const char* kMaxFileSizeText = "4 MiB";

// A file's text, or what is wrong with it.
struct FileText {
  std::string text;
  std::string problem;  // empty: `text` is the file's
};

FileText read_all(int fd, size_t limit) {
  FileText file;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {{}, os_error_text(errno)};
    if (got == 0) return file;
    file.text.append(buffer, static_cast<size_t>(got));
    if (file.text.size() > limit) return {{}, "larger than " + std::string(kMaxFileSizeText)};
  }
}

// `path` inside the container's root, symbolic links resolved there too: ""
// when it does not exist. Opened first as a mere path, so that nothing is
// opened (no device's open, no FIFO's wait) before it is known to be a
// regular file of a real file system, then reopened through that
// descriptor to read it.
FileText read_in_root(int root_fd, const char* path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  UniqueFd found;
  for (int tries = 0; found.get() < 0 && tries < 3; ++tries) {
    // EAGAIN: a rename or mount raced the resolution; it may be tried again.
    found.reset(static_cast<int>(::syscall(SYS_openat2, root_fd, path, &how, sizeof how)));
    if (found.get() < 0 && errno != EAGAIN) break;
  }
  if (found.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {{}, os_error_text(errno)};
  }
  struct stat status {};
  struct statfs filesystem {};
  if (::fstat(found.get(), &status) != 0 || ::fstatfs(found.get(), &filesystem) != 0) {
    return {{}, os_error_text(errno)};
  }
  if (!S_ISREG(status.st_mode) || filesystem.f_type == PROC_SUPER_MAGIC ||
      filesystem.f_type == SYSFS_MAGIC) {
    return {{}, "not a regular file"};
  }
  if (static_cast<uint64_t>(status.st_size) > kMaxFileSize) {
    return {{}, "larger than " + std::string(kMaxFileSizeText)};
  }
  char reopen[40];
  std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", found.get());
  UniqueFd file(::open(reopen, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return {{}, os_error_text(errno)};
  return read_all(file.get(), kMaxFileSize);
}

std::string ns_link(int dir_fd, const char* path) {
  char target[256];
  ssize_t size = ::readlinkat(dir_fd, path, target, sizeof target);
  return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

int read_last_cap() {
  int last = 40;
  if (FILE* file = std::fopen("/proc/sys/kernel/cap_last_cap", "re")) {
    if (std::fscanf(file, "%d", &last) != 1) last = 40;
    std::fclose(file);
  }
  return last;
}

// Whether the process `proc` (its /proc directory) is the container's:
// empty when it is, else why not. A /proc directory stays bound to the
// process it was opened for: once that has gone, reading through it fails
// rather than reading a newcomer with the same pid.
std::string not_the_container(int proc, const std::string& id) {
  std::string user = ns_link(proc, "ns/user");
  if (user.empty() || user != ns_link(AT_FDCWD, "/proc/self/ns/user")) {
    return "the container is in another user namespace";
  }
  for (const char* ns : {"ns/mnt", "ns/pid"}) {
    std::string theirs = ns_link(proc, ns);
    if (theirs.empty() || theirs == ns_link(AT_FDCWD, (std::string("/proc/self/") + ns).c_str())) {
      return "its first process shares our namespaces";
    }
  }
  UniqueFd cgroup(::openat(proc, "cgroup", O_RDONLY | O_CLOEXEC));
  FileText groups = cgroup.get() >= 0 ? read_all(cgroup.get(), 65536) : FileText{{}, "unreadable"};
  if (!groups.problem.empty() || !cgroup_names_container(groups.text, id)) {
    return "its first process is not in the container's cgroup";
  }
  return {};
}

}  // namespace

std::variant<std::unique_ptr<EnterPlan>, NoEntry> plan_entry(const ContainerConfig& config,
                                                             const ContainerTarget& target) {
  if (::geteuid() != 0) return NoEntry{"not running as root"};
  if (config.pid <= 0) return NoEntry{"the engine reports no process id"};
  if (!config.unenterable.empty()) return NoEntry{config.unenterable};
  if (!config.effective_caps || !config.bounding_caps) {
    return NoEntry{"the engine reports no capability sets"};
  }
  if (!is_container_id(config.id)) return NoEntry{"the engine reports no container id"};

  // The pidfd first: what is read through /proc afterwards is of the same
  // process as long as the pidfd's is still alive once it has been read.
  auto plan = std::make_unique<EnterPlan>();
  plan->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, config.pid, 0)));
  if (plan->pidfd.get() < 0) {
    return NoEntry{"its first process cannot be followed: " + os_error_text(errno)};
  }
  std::string proc_path = "/proc/" + std::to_string(config.pid);
  UniqueFd proc(::open(proc_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return NoEntry{"its first process has gone"};
  if (std::string why = not_the_container(proc.get(), config.id); !why.empty()) {
    return NoEntry{why};
  }
  plan->root_fd.reset(::openat(proc.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (plan->root_fd.get() < 0) return NoEntry{"its root cannot be opened: " + os_error_text(errno)};
  if (::syscall(SYS_pidfd_send_signal, plan->pidfd.get(), 0, nullptr, 0) != 0) {
    return NoEntry{"its first process has gone"};
  }

  FileText files[2];
  const char* paths[] = {"/etc/passwd", "/etc/group"};
  for (int i = 0; i < 2; ++i) {
    files[i] = read_in_root(plan->root_fd.get(), paths[i]);
    if (!files[i].problem.empty()) {
      return NoEntry{files[i].problem,
                     "the container's " + std::string(paths[i]) + " cannot be read"};
    }
  }
  std::string spec = target.user.value_or(config.user);
  auto user = resolve_exec_user(spec, files[0].text, files[1].text);
  if (auto* reason = std::get_if<std::string>(&user)) return NoEntry{*reason};
  plan->user = std::move(std::get<ExecUser>(user));
  plan->working_dir = config.working_dir;
  plan->env = exec_environment(config.env, plan->user.home);
  std::string path = "/bin:/usr/bin";
  for (const auto& entry : plan->env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  for (size_t start = 0;;) {
    size_t colon = path.find(':', start);
    plan->path_dirs.push_back(path.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  plan->effective_caps = config.effective_caps;
  plan->bounding_caps = config.bounding_caps;
  plan->last_cap = read_last_cap();
  plan->limits = config.limits;
  prepare_entry_words(*plan);
  return plan;
}

}  // namespace quorvane
