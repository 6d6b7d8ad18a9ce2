// Starting, draining and reaping one child process on an Asio executor.
#include "backend/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "backend/unique_fd.h"

extern char** environ;

// glibc 2.36 knows pidfds but its <sys/wait.h> does not name them yet.
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
// pidfd_send_signal to the process group the pidfd's process leads (Linux
// 6.9); older kernels refuse it (EINVAL).
constexpr unsigned kPidfdSignalProcessGroup = 1u << 2;

namespace quorvane {
namespace {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

// A pipe whose ends sit above 0-2: dup2 onto a standard descriptor in the
// child then always clears close-on-exec, even when the parent runs with a
// standard descriptor closed.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int& fd : fds) {
    if (fd < 3) {
      int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      int err = errno;
      ::close(fd);
      fd = lifted;
      if (fd < 0) {
        ::close(fds[0] == fd ? fds[1] : fds[0]);
        return err;
      }
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // The child starts as Python's subprocess would start it: SIGPIPE and
  // SIGXFSZ at their default actions (the interpreter ignores both and the
  // setting is inherited), nothing blocked, and none of our descriptors.
  int clean_process(bool own_group) {
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&empty);
    if (int err = posix_spawnattr_setsigdefault(&attr, &defaults)) return err;
    if (int err = posix_spawnattr_setsigmask(&attr, &empty)) return err;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      if (int err = posix_spawnattr_setpgroup(&attr, 0)) return err;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return posix_spawnattr_setflags(&attr, flags);
  }
};

// Reaps the child once its pidfd reports the exit. WNOHANG keeps a spurious
// wake-up (or a non-blocking pidfd polled too early) from turning into an
// unreaped zombie: we simply wait again.
bool try_reap(int pidfd, int32_t& exit_code, int& error, int* term_signal = nullptr) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
               WEXITED | WNOHANG) != 0) {
    if (errno == EAGAIN || errno == EINTR) return false;
    error = errno;
    return true;
  }
  if (info.si_pid == 0) return false;
  exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
  if (term_signal && info.si_code != CLD_EXITED) *term_signal = info.si_status;
  return true;
}

asio::awaitable<void> reap_later(stream_descriptor pidfd) {
  for (;;) {
    std::error_code ec;
    co_await pidfd.async_wait(stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the runtime is going away
    int32_t ignored_code = 0;
    int ignored_error = 0;
    if (try_reap(pidfd.native_handle(), ignored_code, ignored_error)) co_return;
  }
}

// One started child: its pipes, its pidfd and what has been collected. The
// three collectors run on one strand, so they share this without locks.
class RunningChild {
 public:
  static constexpr size_t kWatchedReadSize = 65536;

  RunningChild(const asio::any_io_executor& ex, SpawnSpec::Abandon abandon,
               std::function<void()> on_abandon)
      : out_(ex), err_(ex), pidfd_(ex), abandon_(abandon), on_abandon_(std::move(on_abandon)) {}

  // A child still running when its collection is abandoned is killed or left
  // alone as the caller asked, and reaped by a detached waiter. The caller
  // hears of any abandoned collection first, even of a child that exited
  // while what it started still held its output.
  ~RunningChild() {
    if (!collected_ && on_abandon_) on_abandon_();
    if (reaped_ || !pidfd_.is_open()) return;
    if (abandon_ == SpawnSpec::Abandon::KillGroup &&
        ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), SIGKILL, nullptr,
                  kPidfdSignalProcessGroup) != 0) {
      ::kill(-pid_, SIGKILL);  // unreaped, it still holds its pid, and so its group's id
    }
    if (abandon_ != SpawnSpec::Abandon::LeaveRunning) {
      ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), SIGKILL, nullptr, 0);
    }
    auto ex = pidfd_.get_executor();
    asio::co_spawn(ex, reap_later(std::move(pidfd_)), asio::detached);
  }

  stream_descriptor out_, err_, pidfd_;
  pid_t pid_ = -1;
  ChildOutcome outcome;
  bool reaped_ = false;
  bool collected_ = false;  // both pipes at end of file, and the exit reaped

  void fail(ChildFailure::Stage stage, int error) {
    if (!outcome.failure) outcome.failure = ChildFailure{stage, error};
    std::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
    pidfd_.cancel(ignored);
  }

  asio::awaitable<void> drain(stream_descriptor& pipe, std::string& into,
                              const std::function<void(std::string_view)>& watch = {}) {
    if (!pipe.is_open()) co_return;
    std::error_code ec;
    if (!watch) {
      co_await asio::async_read(pipe, asio::dynamic_buffer(into),
                                asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto buffer = asio::dynamic_buffer(into);
      while (!ec) {
        size_t had = into.size();
        buffer.grow(kWatchedReadSize);
        size_t got = co_await pipe.async_read_some(buffer.data(had, kWatchedReadSize),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        buffer.shrink(kWatchedReadSize - got);
        if (got > 0) watch(into);
      }
    }
    if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted) {
      fail(ChildFailure::Stage::Read, ec.value());
    }
  }

  asio::awaitable<void> wait_exit() {
    for (;;) {
      std::error_code ec;
      co_await pidfd_.async_wait(stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        fail(ChildFailure::Stage::Wait, ec.value());
        co_return;
      }
      int error = 0;
      if (try_reap(pidfd_.native_handle(), outcome.output.exit_code, error, &outcome.term_signal)) {
        reaped_ = error == 0;
        if (error) fail(ChildFailure::Stage::Wait, error);
        co_return;
      }
    }
  }

 private:
  SpawnSpec::Abandon abandon_;
  std::function<void()> on_abandon_;
};

}  // namespace

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

namespace {

// posix_spawnp of `spec.argv`, as a clean process.
int spawn_plainly(const SpawnSpec& spec, int out_fd, int err_fd, pid_t& pid) {
  SpawnPlan plan;
  int err = plan.clean_process(spec.own_group);
  if (!err && spec.input == SpawnSpec::Input::Null) {
    err = posix_spawn_file_actions_addopen(&plan.actions, 0, "/dev/null", O_RDONLY, 0);
  } else if (!err && spec.input == SpawnSpec::Input::Given) {
    err = posix_spawn_file_actions_adddup2(&plan.actions, spec.given_fd, 0);
  }
  if (!err && out_fd >= 0) {
    err = posix_spawn_file_actions_adddup2(&plan.actions, out_fd, 1);
    if (!err) err = posix_spawn_file_actions_adddup2(&plan.actions, err_fd, 2);
  } else if (!err) {
    err = posix_spawn_file_actions_addopen(&plan.actions, 1, "/dev/null", O_WRONLY, 0);
    if (!err) err = posix_spawn_file_actions_adddup2(&plan.actions, 1, 2);
  }
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);
  if (err) return err;

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& word : spec.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  return posix_spawnp(&pid, argv[0], &plan.actions, &plan.attr, argv.data(), environ);
}

}  // namespace

void give_input(SpawnSpec& spec, MethodInput* input) {
  if (!input) return;
  spec.given_fd = input->command_end();
  spec.input = SpawnSpec::Input::Given;
  spec.on_stderr = [input](std::string_view so_far) { input->on_error_output(so_far); };
  spec.on_started = [input] { input->drop_command_end(); };
  spec.on_abandon = [input] { input->stop(); };
}

asio::awaitable<ChildOutcome> run_child(const SpawnSpec& spec) {
  co_return co_await run_child(spec, spawn_plainly);
}

asio::awaitable<ChildOutcome> run_child(const SpawnSpec& spec, const ChildStarter& start) {
  using Stage = ChildFailure::Stage;
  auto fail_now = [](Stage stage, int error) {
    ChildOutcome outcome;
    outcome.failure = ChildFailure{stage, error};
    return outcome;
  };

  const bool piped = spec.output == SpawnSpec::Output::Pipe;
  UniqueFd out_read, out_write, err_read, err_write;
  if (piped) {
    if (int err = make_pipe(out_read, out_write)) co_return fail_now(Stage::Start, err);
    if (int err = make_pipe(err_read, err_write)) co_return fail_now(Stage::Start, err);
  }

  pid_t pid = 0;
  if (int err = start(spec, out_write.get(), err_write.get(), pid)) {
    co_return fail_now(Stage::Start, err);
  }
  out_write.reset();
  err_write.reset();
  if (spec.on_started) spec.on_started();
  auto ex = co_await asio::this_coro::executor;
  RunningChild child(ex, spec.abandon, spec.on_abandon);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Cannot happen for our own unreaped child on a kernel with pidfds; the
    // child is left to run, as nothing else could reap it safely.
    co_return fail_now(Stage::Wait, errno);
  }
  child.pidfd_.assign(pidfd);
  child.pid_ = pid;
  if (piped) {
    std::error_code ec;
    child.out_.assign(out_read.release(), ec);
    if (!ec) child.err_.assign(err_read.release(), ec);
    if (ec) {
      child.fail(Stage::Pipes, ec.value());
      co_return std::move(child.outcome);
    }
  }

  co_await (child.drain(child.out_, child.outcome.output.stdout_bytes, spec.on_stdout) &&
            child.drain(child.err_, child.outcome.output.stderr_bytes, spec.on_stderr) &&
            child.wait_exit());
  // A cancelled wait ends the collectors without an exit status: say so,
  // rather than let the initial 0 stand for one.
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none) {
    if (!child.reaped_) child.outcome.failure = ChildFailure{Stage::Cancelled, ECANCELED};
  } else {
    child.collected_ = true;
  }
  co_return std::move(child.outcome);
}

}  // namespace quorvane
