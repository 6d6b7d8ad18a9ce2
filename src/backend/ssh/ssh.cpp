// Connecting the master, running commands through its control socket, and
// closing it: every `ssh` command line this backend uses is built here.
#include "backend/ssh/ssh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/child.h"
#include "backend/ssh/control_dir.h"
#include "backend/ssh/mux_direct.h"
#include "backend/ssh/process_exit.h"

extern char** environ;

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConnectFailed = "failed to connect to the remote host";
constexpr const char* kMasterFailed = "the master connection failed";
constexpr const char* kClientNotStarted = "the local ssh command could not be executed";
constexpr const char* kStdioFailed = "failure while accessing standard i/o of remote process";
constexpr const char* kRemoteNotExecuted = "the remote command could not be executed";
constexpr const char* kRemoteTerminated = "the remote process has terminated";
constexpr const char* kOutputCut =
    "the master connection died before the command's output was complete";

// A session the server refused never started the command, so waiting and
// trying again is always safe, and is done for as long as the caller waits
// (a cancel or Ctrl-C ends it). Refusals come below our own limit too: the
// master's close of a finished channel and the open of the next one can reach
// sshd in one read, and sshd counts the old session until it has handled the
// whole read; those clear within milliseconds. A server allowing fewer
// sessions than our limit frees one every so often. Sessions of killed
// clients whose remote programs still run clear only when those programs end,
// which may take minutes. So the pause grows slowly: 5 ms more each time, up
// to a second (reached after about 100 s).
constexpr std::chrono::milliseconds kRefusalPauseStep{5};
constexpr std::chrono::milliseconds kLongestRefusalPause{1000};

// How long a refusal that nothing of ours explains (no other command
// running, none ever abandoned) is waited out before it counts as the
// server's answer: a server that allows no session at all.
constexpr std::chrono::seconds kUnexplainedRefusal{10};

// How long a stop line may wait for the server to grant it a session
// (commands leave one free for stops, but the server may count sessions of
// abandoned commands, or allow fewer); after that its programs are left to
// run.
constexpr std::chrono::seconds kStopGroupWait{3};

// How long closing a master outside the interpreter's exit (a connect given
// up, the last share of a session dropped) may take before it is killed;
// the exit gives its own budget.
constexpr std::chrono::milliseconds kCloseBudget{2000};

// Opens of different hosts run in parallel (without the interpreter lock),
// so what they share is guarded by this lock: the control base, chosen
// (resolved) by the first successful connect and kept for the life of the
// process; every session this process opened, so that the interpreter's exit
// can close them; and whether that exit has begun (the fork generation it
// began in). Held only for short, non-blocking steps.
std::mutex g_registry_lock;
std::optional<fs::path> g_control_base;
std::vector<std::weak_ptr<SshSession>> g_sessions;
std::optional<unsigned> g_exiting;

// Records a new session, unless the interpreter's exit has begun (then its
// master would never be closed): false.
bool register_session(const std::shared_ptr<SshSession>& session, const fs::path& base) {
  std::lock_guard lock(g_registry_lock);
  if (g_exiting == fork_generation()) return false;
  if (!g_control_base) g_control_base = base;
  std::erase_if(g_sessions, [](const auto& weak) { return weak.expired(); });
  g_sessions.push_back(session);
  return true;
}

std::vector<std::string> master_argv(const fs::path& dir, const std::string& host,
                                     const std::optional<std::string>& user,
                                     std::optional<uint16_t> port,
                                     const std::optional<std::string>& ssh_config) {
  std::vector<std::string> argv = {"ssh",
                                   "-E",
                                   (dir / "log").string(),
                                   "-S",
                                   (dir / "master").string(),
                                   "-M",
                                   "-f",
                                   "-N",
                                   "-o",
                                   "ControlPersist=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=accept-new"};
  if (port) argv.insert(argv.end(), {"-p", std::to_string(*port)});
  if (user) argv.insert(argv.end(), {"-l", *user});
  if (ssh_config) argv.insert(argv.end(), {"-F", *ssh_config});
  // The destination is never an option, whatever it looks like.
  argv.insert(argv.end(), {"--", host});
  return argv;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `ssh -O exit` for a master, with nothing of ours inherited; -1 when
// it could not be started.
pid_t start_exit_client(const std::string& socket) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&empty);
  int err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!err) err = posix_spawnattr_setsigmask(&attr, &empty);
  if (!err) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!err) err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!err) err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!err) err = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (!err) {
    const char* argv[] = {"ssh", "-S",   socket.c_str(), "-o",   "BatchMode=yes",
                          "-O",  "exit", "none",         nullptr};
    if (posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ) != 0) {
      pid = -1;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Waits for these children of ours until `budget` has passed, then kills and
// reaps whoever is left; says which had to be killed. Only these pids are
// ever reaped.
std::vector<bool> reap_within(const std::vector<pid_t>& pids, std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  std::vector<bool> left(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) left[i] = pids[i] > 0;
  auto any_left = [&left] { return std::find(left.begin(), left.end(), true) != left.end(); };
  while (any_left() && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (!left[i]) continue;
      int status = 0;
      pid_t done = ::waitpid(pids[i], &status, WNOHANG);
      left[i] = !(done == pids[i] || (done < 0 && errno != EINTR));
    }
    if (any_left()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (size_t i = 0; i < pids.size(); ++i) {
    if (!left[i]) continue;
    ::kill(pids[i], SIGKILL);
    int status = 0;
    while (::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
    }
  }
  return left;
}

// The master's pid, as `ssh -O check` reports it ("Master running
// (pid=4242)"), held as a pidfd so that no later process can be mistaken for
// it. -1 when it cannot be had.
asio::awaitable<int> master_pidfd(const std::string& socket) {
  SpawnSpec spec;
  spec.argv = {"ssh", "-S", socket, "-o", "BatchMode=yes", "-O", "check", "none"};
  spec.input = SpawnSpec::Input::Null;
  spec.abandon = SpawnSpec::Abandon::Kill;
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure || outcome.output.exit_code != 0) co_return -1;
  const std::string& said = outcome.output.stderr_bytes;
  size_t at = said.find("(pid=");
  if (at == std::string::npos) co_return -1;
  long pid = std::strtol(said.c_str() + at + 5, nullptr, 10);
  if (pid <= 0) co_return -1;
  co_return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// Removes a control directory on every path out of connect, unless kept; a
// master that got as far as its socket (a connect cancelled just as it
// authenticated) is told to exit first.
class DirGuard {
 public:
  explicit DirGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~DirGuard() {
    if (dir_.empty()) return;
    std::string socket = (dir_ / "master").string();
    std::error_code ignored;
    if (fs::exists(socket, ignored)) reap_within({start_exit_client(socket)}, kCloseBudget);
    fs::remove_all(dir_, ignored);
  }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  fs::path keep() { return std::exchange(dir_, {}); }

 private:
  fs::path dir_;
};

// "SSH command failed: {filler}", with what the client reported: its exit
// status when it had one, and the tail of its error output.
BackendError command_failed(const char* filler, const ChildOutcome* outcome = nullptr) {
  BackendError error = BackendError::command(std::string("SSH command failed: ") + filler);
  if (outcome) {
    if (!outcome->failure) error.exit_status = outcome->output.exit_code;
    error.stderr_tail = BackendError::tail_of(outcome->output.stderr_bytes);
  }
  return error;
}

// What a cancelled operation yields; nobody reads it.
BackendError cancelled() { return command_failed(kRemoteNotExecuted); }

// The client's wait status, as the remote side's answer: 127 is the shell's
// "not found", 255 is ssh's own failure; a signal is the client's own end.
Result<RawOutput> judge_client(ChildOutcome outcome) {
  if (outcome.failure) {
    switch (outcome.failure->stage) {
      case ChildFailure::Stage::Start:
        return command_failed(kClientNotStarted);
      case ChildFailure::Stage::Pipes:
      case ChildFailure::Stage::Read:
        return command_failed(kStdioFailed, &outcome);
      case ChildFailure::Stage::Wait:
        return command_failed(kRemoteNotExecuted, &outcome);
      case ChildFailure::Stage::Cancelled:
        return cancelled();
    }
  }
  switch (outcome.output.exit_code) {
    case 127:
      return command_failed(kRemoteNotExecuted, &outcome);
    case 255:
      return command_failed(kRemoteTerminated, &outcome);
    default:
      return std::move(outcome.output);
  }
}

constexpr std::string_view kRefusedByPeer = "Session open refused by peer";

// The mux client's report of a session open that the server refused; ssh
// then exits with 255 like any other failure of its own.
bool refused_by_server(const ChildOutcome& outcome) {
  if (outcome.failure || outcome.output.exit_code != 255) return false;
  const std::string& err = outcome.output.stderr_bytes;
  return err.substr(0, err.find('\n')).find(kRefusedByPeer) != std::string::npos;
}

// The client never reached the master, so the command never started: it
// said that nothing answered on the control socket ("Control socket
// connect(PATH): Connection refused"; a missing socket it passes over in
// silence), and then failed in the connection of its own that it falls back
// to, to the host "none".
bool unreached_socket(const ChildOutcome& outcome) {
  if (outcome.failure || outcome.output.exit_code != 255) return false;
  const std::string& err = outcome.output.stderr_bytes;
  return err.starts_with("Control socket connect(") ||
         err.starts_with("ssh: Could not resolve hostname none:") ||
         err.starts_with("ssh: connect to host none port 9:");
}

// A failure of the direct path where the client path's `ssh` would have
// failed itself: exit status 255, and what it would have printed last.
BackendError failed_as_client(const char* filler, std::string stderr_text,
                              const std::string& said) {
  ChildOutcome outcome;
  outcome.output.exit_code = 255;
  outcome.output.stderr_bytes = std::move(stderr_text);
  if (!said.empty()) {
    if (!outcome.output.stderr_bytes.empty() && outcome.output.stderr_bytes.back() != '\n') {
      outcome.output.stderr_bytes += '\n';
    }
    outcome.output.stderr_bytes += said;
  }
  return command_failed(filler, &outcome);
}

// A result whose output may be short: its pipes reached end of file as the
// master died, and the death closes them just as the end of the channel
// does (the exit status may have come before the last of the output). Asked
// once all output is in, so a master that dies just after a clean, complete
// run fails that run too: a false failure, where the other way round a
// false success would hand over part of an answer, and pass an absence check.
// A master that ends on its own (its connection lost) may close its channels
// itself before it begins to exit; that end is not told apart here.
Result<RawOutput> unless_cut_short(Result<RawOutput> result, const SshSession& session) {
  if (!result.ok() || !session.master_dying()) return result;
  BackendError error =
      failed_as_client(kRemoteTerminated, std::move(result.value().stderr_bytes), {});
  error.detail = kOutputCut;
  return error;
}

// Returns the channel it holds to the session, even when the command's
// coroutine ends by an exception (a cancelled awaitable).
class ChannelPermit {
 public:
  explicit ChannelPermit(AsyncSemaphore& channels) : channels_(channels) {}
  ~ChannelPermit() { channels_.release(); }
  ChannelPermit(const ChannelPermit&) = delete;
  ChannelPermit& operator=(const ChannelPermit&) = delete;

 private:
  AsyncSemaphore& channels_;
};

// Counts a command of this session from the moment it holds a channel.
class RunningCommand {
 public:
  explicit RunningCommand(SshSession& session) : session_(session) { ++session_.running; }
  ~RunningCommand() { --session_.running; }
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

 private:
  SshSession& session_;
};

}  // namespace

SshSession::SshSession(std::filesystem::path control_dir, int master_pidfd, bool stops)
    : control_dir_(std::move(control_dir)),
      log_path_((control_dir_ / "log").string()),
      socket_path_((control_dir_ / "master").string()),
      master_pidfd_(master_pidfd),
      master_pid_(pid_of_pidfd(master_pidfd)),
      generation_(fork_generation()),
      command_channels_(stops ? kMaxChannels - 1 : kMaxChannels),
      channels_(new Channels(fork_generation(), command_channels_)) {}

SshSession::~SshSession() {
  // A child of fork() leaves its parent's master and directory alone.
  if (generation_ != fork_generation()) return;
  if (!closed()) close_masters({this}, kCloseBudget);
  if (master_pidfd_ >= 0) ::close(master_pidfd_);
  Channels* channels = channels_.load();
  if (channels->generation == fork_generation()) delete channels;
}

bool SshSession::exiting() {
  std::lock_guard lock(g_registry_lock);
  return g_exiting == fork_generation();
}

std::vector<std::shared_ptr<SshSession>> SshSession::begin_exit() {
  std::lock_guard lock(g_registry_lock);
  g_exiting = fork_generation();
  std::vector<std::shared_ptr<SshSession>> open;
  for (const auto& weak : g_sessions) {
    std::shared_ptr<SshSession> session = weak.lock();
    if (session && session->generation_ == fork_generation() && !session->closed()) {
      open.push_back(std::move(session));
    }
  }
  return open;
}

void SshSession::close(const std::vector<std::shared_ptr<SshSession>>& sessions,
                       std::chrono::milliseconds budget) {
  std::vector<SshSession*> masters;
  for (const auto& session : sessions) masters.push_back(session.get());
  close_masters(masters, budget);
}

void SshSession::close_masters(const std::vector<SshSession*>& sessions,
                               std::chrono::milliseconds budget) {
  std::vector<pid_t> clients;
  for (SshSession* session : sessions) {
    session->closed_.store(true);
    clients.push_back(start_exit_client(session->socket_path()));
  }
  std::vector<bool> unanswered = reap_within(clients, budget);
  for (size_t i = 0; i < sessions.size(); ++i) {
    SshSession& session = *sessions[i];
    // A master that did not answer in time (stopped, or stuck) would outlive
    // its removed socket for ever, reachable by nobody: it is killed.
    if (unanswered[i] && session.master_pidfd_ >= 0) {
      ::syscall(SYS_pidfd_send_signal, session.master_pidfd_, SIGKILL, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(session.control_dir_, ignored);
  }
}

bool SshSession::master_exited() const {
  if (master_pidfd_ >= 0) {
    pollfd entry{master_pidfd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = errno;
  ::close(probe);
  return connected < 0 && (error == ECONNREFUSED || error == ENOENT);
}

bool SshSession::master_dying() const {
  // /proc first: while the pidfd is not readable the master has not been
  // reaped, so the pid /proc was just asked about was still the master's.
  const bool exiting = master_pid_ > 0 && process_exiting(master_pid_);
  return master_exited() || exiting;
}

SshSession::Channels& SshSession::channels_of_this_process() {
  Channels* current = channels_.load(std::memory_order_acquire);
  while (current->generation != fork_generation()) {
    auto* fresh = new Channels(fork_generation(), command_channels_);
    if (channels_.compare_exchange_weak(current, fresh, std::memory_order_acq_rel)) {
      return *fresh;
    }
    delete fresh;  // another thread of this process replaced it first
  }
  return *current;
}

AsyncSemaphore& SshSession::channels() { return channels_of_this_process().semaphore; }

GroupStops& SshSession::group_stops() { return channels_of_this_process().stops; }

Op<SshBackend::SessionPtr> SshBackend::open_master(const MasterParams& params, MuxMode mode) {
  auto failure = [&params](const char* filler) {
    return BackendError::connection("SSH connect to " + params.host + " failed: " + filler);
  };
  auto failure_because = [&failure](const char* filler, std::string reason) {
    BackendError error = failure(filler);
    error.detail = std::move(reason);
    return error;
  };
  const char* exiting = "the interpreter is exiting: a master started now would never close";
  if (SshSession::exiting()) co_return failure_because(kMasterFailed, exiting);
  // The base chosen before, else the environment's, else the working
  // directory; checked (and made, where missing) on every connect.
  std::optional<fs::path> chosen_base;
  {
    std::lock_guard lock(g_registry_lock);
    chosen_base = g_control_base;
  }
  ControlBase base =
      prepare_control_base(chosen_base.value_or(requested_control_base().value_or(".")));
  if (!base.dir) {
    co_return failure_because(base.unsafe ? kMasterFailed : kConnectFailed, base.reason);
  }
  std::string reason;
  std::optional<fs::path> dir = make_control_dir(*base.dir, reason);
  if (!dir) co_return failure_because(kMasterFailed, std::move(reason));
  DirGuard guard(*dir);

  SpawnSpec spec;
  spec.argv = master_argv(*dir, params.host, params.user, params.port, params.ssh_config);
  spec.input = SpawnSpec::Input::Null;
  spec.output = SpawnSpec::Output::Null;
  // A cancelled connect stops its master; the guard removes what is left.
  spec.abandon = SpawnSpec::Abandon::Kill;
  // With -f the started process exits once the master is authenticated and
  // in the background, so this waits for exactly the authentication.
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure || outcome.output.exit_code != 0) {
    BackendError error = failure(kConnectFailed);
    error.command_line = quoted_command_line(spec.argv.front(), std::span(spec.argv).subspan(1));
    if (!outcome.failure) {
      error.exit_status = outcome.output.exit_code;
      error.stderr_tail = BackendError::tail_of(read_file(*dir / "log"));
    }
    co_return error;
  }

  int pidfd = co_await master_pidfd((*dir / "master").string());
  auto session = std::make_shared<SshSession>(*dir, pidfd, mode == MuxMode::Direct);
  if (!register_session(session, *base.dir)) {
    // The exit hook ran meanwhile and will not close this one: close it now
    // (the session closes its master; the guard removes the directory).
    co_return failure_because(kMasterFailed, exiting);
  }
  guard.keep();
  co_return session;
}

Op<std::unique_ptr<Backend>> SshBackend::connect(std::string host, std::optional<std::string> user,
                                                 std::optional<uint16_t> port,
                                                 std::optional<std::string> ssh_config,
                                                 MuxMode mode) {
  MasterParams params{std::move(host), std::move(user), port, std::move(ssh_config)};
  QV_TRY(session, co_await open_master(params, mode));
  auto backend = std::make_unique<SshBackend>(std::move(session.value()), std::move(params), mode);
  co_return std::unique_ptr<Backend>(std::move(backend));
}

SshBackend::~SshBackend() {
  // A parent's turn may be held by a thread that does not exist here.
  if (replace_turn_ && replace_turn_generation_ == fork_generation()) delete replace_turn_;
}

SshBackend::SessionPtr SshBackend::current_session() const {
  std::lock_guard lock(lock_);
  return session_;
}

AsyncSemaphore& SshBackend::replace_turn() {
  std::lock_guard lock(lock_);
  if (!replace_turn_ || replace_turn_generation_ != fork_generation()) {
    replace_turn_ = new AsyncSemaphore(1);  // a parent's one is left as it is
    replace_turn_generation_ = fork_generation();
  }
  return *replace_turn_;
}

Op<SshBackend::SessionPtr> SshBackend::replace_master(SessionPtr dead) {
  unsigned seen = 0;
  {
    std::lock_guard lock(lock_);
    if (session_ != dead) {
      SessionPtr current = session_;
      co_return current;
    }
    seen = replacements_;
  }
  AsyncSemaphore& turn = replace_turn();
  if (!turn.try_acquire()) {
    std::error_code ec;
    co_await turn.async_acquire(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return cancelled();
  }
  ChannelPermit permit(turn);
  {
    // Another caller's turn came first: its master, or its failure.
    std::lock_guard lock(lock_);
    if (session_ != dead) {
      SessionPtr current = session_;
      co_return current;
    }
    if (replacements_ != seen && replace_failure_) {
      BackendError failure = *replace_failure_;
      co_return failure;
    }
  }
  Result<SessionPtr> fresh = co_await open_master(params_, mode_);
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (!fresh.ok() && cancel.cancelled() != asio::cancellation_type::none) {
    // Given up by this caller alone: a waiter takes the next turn and tries.
    co_return cancelled();
  }
  std::lock_guard lock(lock_);
  ++replacements_;
  if (!fresh.ok()) {
    BackendError failure = std::move(fresh.error());
    failure.context = "the master connection to " + params_.host + " had died; reconnecting failed";
    replace_failure_ = failure;
    co_return failure;
  }
  // The dead session closes (its directory goes) once the last command
  // holding it is done.
  session_ = fresh.value();
  replace_failure_.reset();
  SessionPtr current = session_;
  co_return current;
}

SshBackend::Attempt SshBackend::Attempt::done(Result<RawOutput> result) {
  Attempt attempt;
  attempt.result = std::move(result);
  return attempt;
}

SshBackend::Attempt SshBackend::Attempt::refused(BackendError error) {
  Attempt attempt;
  attempt.refusal = std::move(error);
  return attempt;
}

SshBackend::Attempt SshBackend::Attempt::no_master(Result<RawOutput> result) {
  Attempt attempt = done(std::move(result));
  attempt.unreached = true;
  return attempt;
}

asio::awaitable<SshBackend::Attempt> SshBackend::attempt_client(const SessionPtr& session,
                                                                const std::string& program,
                                                                std::span<const std::string> args,
                                                                const MethodTalk* talk) {
  SpawnSpec spec;
  spec.argv = {"ssh",  "-S", session->socket_path(), "-o", "BatchMode=yes", "-T", "-p", "9",
               "none", "--"};
  spec.argv.reserve(spec.argv.size() + 2 + args.size());
  if (talk) spec.argv.push_back("exec");
  spec.argv.push_back(shell_quote_program(program));
  for (const auto& arg : args) spec.argv.push_back(shell_quote(arg));
  spec.input = SpawnSpec::Input::Null;
  spec.abandon = SpawnSpec::Abandon::Kill;
  // The client hands its standard input to the master, which sends on what
  // the method is given, and its end of file (no -n).
  std::unique_ptr<MethodInput> method_input;
  if (talk) {
    if (int error = MethodInput::open(*talk, method_input)) {
      BackendError failure = command_failed(kClientNotStarted);
      failure.detail = os_error_text(error);
      co_return Attempt::done(std::move(failure));
    }
    give_input(spec, method_input.get());
  }
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure && outcome.failure->stage == ChildFailure::Stage::Cancelled) {
    // The client was killed; its session lives on while the remote
    // program does.
    ++session->abandoned;
    co_return Attempt::done(cancelled());
  }
  if (unreached_socket(outcome)) co_return Attempt::no_master(judge_client(std::move(outcome)));
  if (!refused_by_server(outcome)) {
    co_return Attempt::done(unless_cut_short(judge_client(std::move(outcome)), *session));
  }
  co_return Attempt::refused(command_failed(kRemoteTerminated, &outcome));
}

asio::awaitable<SshBackend::Attempt> SshBackend::attempt_direct(const SessionPtr& session,
                                                                const std::string& program,
                                                                std::span<const std::string> args,
                                                                const MethodTalk* talk) {
  using End = DirectRun::End;
  PidMarker marker = PidMarker::random();
  const PidMarker::Form form =
      report_leads_.load() ? PidMarker::Form::Leading : PidMarker::Form::Glued;
  std::unique_ptr<MethodInput> method_input;
  if (talk) {
    if (int error = MethodInput::open(*talk, method_input)) {
      const std::string said = "cannot make the method's input: " + os_error_text(error);
      co_return Attempt::done(failed_as_client(kRemoteTerminated, {}, said));
    }
  }
  // Not built inside the co_await's expression: g++ 12 frees a temporary
  // of a conditional expression there twice.
  std::string command = quoted_command_line(program, args);
  if (talk) command.insert(0, "exec ");
  DirectRun run =
      co_await run_direct(session->socket_path(), command, &marker, form, method_input.get());
  // Every report tells which shell made it; the cheaper form is used once
  // the login shell is known to keep it exact (and again after a change).
  if (marker.pid()) report_leads_.store(execs_last_of_list(marker.shell_version()));
  switch (run.end) {
    case End::Finished: {
      ChildOutcome outcome;
      outcome.output = std::move(run.output);
      // No exit message: the remote program died of a signal, and the
      // stock client exits with 255 for it.
      if (outcome.output.exit_code < 0) outcome.output.exit_code = 255;
      co_return Attempt::done(unless_cut_short(judge_client(std::move(outcome)), *session));
    }
    case End::Refused: {
      BackendError error =
          failed_as_client(kRemoteTerminated, std::move(run.output.stderr_bytes), run.said);
      if (run.said.find(kRefusedByPeer) != std::string::npos) {
        co_return Attempt::refused(std::move(error));
      }
      co_return Attempt::done(std::move(error));
    }
    case End::NoMaster:
      if (!run.sent) {
        co_return Attempt::no_master(
            failed_as_client(kRemoteTerminated, std::move(run.output.stderr_bytes), run.said));
      }
      [[fallthrough]];
    case End::Broken:
      if (run.pgid && !run.ended) {
        const bool stopped = co_await stop_group(session, *run.pgid);
        if (!stopped) ++session->abandoned;
      }
      co_return Attempt::done(
          failed_as_client(kRemoteTerminated, std::move(run.output.stderr_bytes), run.said));
    case End::OtherVersion: {
      client_only_.store(true);
      method_input.reset();
      Attempt through_client = co_await attempt_client(session, program, args, talk);
      co_return through_client;
    }
    case End::Cancelled:
      if (run.pgid && !run.ended) {
        const bool stopped = co_await stop_group(session, *run.pgid);
        if (!stopped) ++session->abandoned;
      } else if (!run.ended && run.sent) {
        ++session->abandoned;  // it may run on, and we cannot tell where
      }
      co_return Attempt::done(cancelled());
  }
  co_return Attempt::done(cancelled());
}

asio::awaitable<bool> SshBackend::stop_group(const SessionPtr& session, int pgid) {
  const GroupStops::RunLine run_line = [session](std::vector<int> groups) {
    return run_stop_line(session, std::move(groups));
  };
  bool stopped = co_await session->group_stops().stop(pgid, run_line);
  co_return stopped;
}

asio::awaitable<bool> SshBackend::run_stop_line(SessionPtr session, std::vector<int> groups) {
  const std::string command = stop_groups_command(groups);
  // Commands leave one session free for stops, but the server may still
  // refuse it for a moment (it frees a closed session a little late), or
  // for longer (sessions of commands abandoned before, a lower
  // MaxSessions): the stop waits like any command, but only so long.
  const auto give_up_at = std::chrono::steady_clock::now() + kStopGroupWait;
  for (auto pause = kRefusalPauseStep;; pause += kRefusalPauseStep) {
    DirectRun run = co_await run_direct(session->socket_path(), command, nullptr);
    if (run.end == DirectRun::End::Finished) co_return true;
    if (run.end != DirectRun::End::Refused || std::chrono::steady_clock::now() >= give_up_at) {
      co_return false;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
}

Op<RawOutput> SshBackend::execute(const std::string& program, std::span<const std::string> args,
                                  const MethodTalk* talk) {
  SessionPtr session = current_session();
  if (session->closed()) {
    BackendError error = command_failed(kRemoteTerminated);
    error.detail = "the master connection was closed at interpreter exit";
    co_return error;
  }
  bool replaced = false;
  if (session->master_exited()) {
    QV_TRY(fresh, co_await replace_master(session));
    session = std::move(fresh.value());
    replaced = true;
  }
  for (;;) {
    Attempt attempt = co_await run_on(session, program, args, talk);
    // Nothing answered on the socket, so the command never started: it may
    // go to a new master, once, if this one has died meanwhile (or is dying:
    // a master that closed its socket may not have a readable pidfd yet).
    if (!attempt.unreached || replaced || session->closed() || !session->master_dying()) {
      co_return std::move(*attempt.result);
    }
    QV_TRY(fresh, co_await replace_master(session));
    session = std::move(fresh.value());
    replaced = true;
  }
}

asio::awaitable<SshBackend::Attempt> SshBackend::run_on(SessionPtr session,
                                                        const std::string& program,
                                                        std::span<const std::string> args,
                                                        const MethodTalk* talk) {
  AsyncSemaphore& channels = session->channels();
  if (!channels.try_acquire()) {
    std::error_code ec;
    co_await channels.async_acquire(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Attempt::done(cancelled());
  }
  ChannelPermit permit(channels);
  RunningCommand running(*session);
  std::optional<std::chrono::steady_clock::time_point> unexplained_since;
  for (auto pause = kRefusalPauseStep;;
       pause = std::min(pause + kRefusalPauseStep, kLongestRefusalPause)) {
    // Not one conditional expression: g++ 12 mishandles a co_await in each
    // branch of one.
    Attempt attempt;
    if (mode_ == MuxMode::Direct && !client_only_.load()) {
      attempt = co_await attempt_direct(session, program, args, talk);
    } else {
      attempt = co_await attempt_client(session, program, args, talk);
    }
    if (attempt.result) co_return attempt;
    // Nothing of ours holds a session, nor ever left one behind: the server
    // refuses every session on this connection, and waiting cannot help.
    auto now = std::chrono::steady_clock::now();
    if (session->running.load() > 1 || session->abandoned.load() > 0) {
      unexplained_since.reset();
    } else if (!unexplained_since) {
      unexplained_since = now;
    } else if (now - *unexplained_since >= kUnexplainedRefusal) {
      BackendError error = std::move(attempt.refusal);
      error.detail = "the server refuses every session on this connection";
      co_return Attempt::done(std::move(error));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Attempt::done(cancelled());
  }
}

}  // namespace quorvane
