// Connecting the master, running commands through its control socket, and
// closing it: every `ssh` command line this backend uses is built here.
#include "backend/ssh.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/child.h"
#include "backend/control_dir.h"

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

// A session the server refused never started the command, so waiting and
// trying again is always safe, and is done for as long as the caller waits
// (a cancel or Ctrl-C ends it). Refusals come below our own limit too: the
// master's close of a finished channel and the open of the next one can reach
// sshd in one read, and sshd counts the old session until it has handled the
// whole read; those clear within milliseconds. Sessions of killed clients
// whose remote programs still run clear only when those programs end, which
// may take minutes: the pause doubles up to a second.
constexpr std::chrono::milliseconds kFirstRefusalPause{5};
constexpr std::chrono::milliseconds kLongestRefusalPause{1000};

// How long closing masters may hold up the interpreter's exit, all together.
constexpr std::chrono::milliseconds kCloseBudget{2000};

// Chosen (resolved) by the first successful connect and kept for the life of
// the process. Connects are serialised by the host cache's lock, which is
// what guards this.
std::optional<fs::path> g_control_base;

// The base for this connect: the one chosen before, or the environment's
// (created if missing), or the working directory. Nothing: the environment's
// could not be created.
std::optional<fs::path> control_base() {
  if (g_control_base) return g_control_base;
  std::optional<fs::path> requested = requested_control_base();
  if (!requested) return fs::path(".");
  std::error_code ec;
  fs::create_directories(*requested, ec);
  if (ec) return std::nullopt;
  return requested;
}

// Every session this process opened, so that the interpreter's exit can close
// them. Only connects and the exit hook touch it, and both hold the
// interpreter lock, so no fork() ever happens while its lock is held.
struct SessionRegistry {
  std::mutex lock;
  std::vector<std::weak_ptr<SshSession>> sessions;
};

SessionRegistry& session_registry() {
  static auto* registry = new SessionRegistry();  // never destroyed: used at exit
  return *registry;
}

void register_session(const std::shared_ptr<SshSession>& session) {
  SessionRegistry& registry = session_registry();
  std::lock_guard guard(registry.lock);
  std::erase_if(registry.sessions, [](const auto& weak) { return weak.expired(); });
  registry.sessions.push_back(session);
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
  argv.push_back(host);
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
// reaps whoever is left. Only these pids are ever reaped.
void reap_within(std::vector<pid_t> pids, std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  std::erase(pids, -1);
  while (!pids.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(pids, [](pid_t pid) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      return done == pid || (done < 0 && errno != EINTR);
    });
    if (!pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (pid_t pid : pids) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Closes these masters together: one `ssh -O exit` each, all at once, then
// their directories go.
void close_masters(const std::vector<SshSession*>& sessions) {
  std::vector<pid_t> clients;
  for (SshSession* session : sessions) clients.push_back(start_exit_client(session->socket_path()));
  reap_within(std::move(clients), kCloseBudget);
  for (SshSession* session : sessions) {
    std::error_code ignored;
    fs::remove_all(session->control_dir(), ignored);
  }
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

// The mux client's report of a session open that the server refused; ssh
// then exits with 255 like any other failure of its own.
bool refused_by_server(const ChildOutcome& outcome) {
  if (outcome.failure || outcome.output.exit_code != 255) return false;
  const std::string& err = outcome.output.stderr_bytes;
  return err.substr(0, err.find('\n')).find("Session open refused by peer") != std::string::npos;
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

// What a cancelled operation yields; nobody reads it.
BackendError cancelled() { return command_failed(kRemoteNotExecuted); }

}  // namespace

SshSession::SshSession(std::filesystem::path control_dir)
    : control_dir_(std::move(control_dir)),
      log_path_((control_dir_ / "log").string()),
      socket_path_((control_dir_ / "master").string()),
      generation_(fork_generation()),
      channels_(new Channels{fork_generation()}) {}

SshSession::~SshSession() {
  // A child of fork() leaves its parent's master and directory alone.
  if (generation_ != fork_generation()) return;
  if (!closed_.exchange(true)) close_masters({this});
  Channels* channels = channels_.load();
  if (channels->generation == fork_generation()) delete channels;
}

void SshSession::close_all() {
  std::vector<std::shared_ptr<SshSession>> open;
  {
    SessionRegistry& registry = session_registry();
    std::lock_guard guard(registry.lock);
    for (const auto& weak : registry.sessions) {
      std::shared_ptr<SshSession> session = weak.lock();
      if (session && session->generation_ == fork_generation() &&
          !session->closed_.exchange(true)) {
        open.push_back(std::move(session));
      }
    }
  }
  std::vector<SshSession*> sessions;
  for (const auto& session : open) sessions.push_back(session.get());
  if (!sessions.empty()) close_masters(sessions);
}

AsyncSemaphore& SshSession::channels() {
  Channels* current = channels_.load(std::memory_order_acquire);
  while (current->generation != fork_generation()) {
    auto* fresh = new Channels{fork_generation()};
    if (channels_.compare_exchange_weak(current, fresh, std::memory_order_acq_rel)) {
      return fresh->semaphore;
    }
    delete fresh;  // another thread of this process replaced it first
  }
  return current->semaphore;
}

Op<std::unique_ptr<Backend>> SshBackend::connect(std::string host, std::optional<std::string> user,
                                                 std::optional<uint16_t> port,
                                                 std::optional<std::string> ssh_config) {
  auto failure = [&host](const char* filler) {
    return BackendError::connection("SSH connect to " + host + " failed: " + filler);
  };
  std::optional<fs::path> base = control_base();
  if (!base) co_return failure(kConnectFailed);
  if (std::optional<std::string> unsafe = make_base_private(*base)) {
    BackendError error = failure(kMasterFailed);
    error.detail = "unsafe control directory base " + base->string() + ": " + *unsafe;
    co_return error;
  }
  std::optional<fs::path> dir = make_control_dir(*base);
  if (!dir) co_return failure(kMasterFailed);
  DirGuard guard(*dir);

  SpawnSpec spec;
  spec.argv = master_argv(*dir, host, user, port, ssh_config);
  spec.input = SpawnSpec::Input::Null;
  spec.output = SpawnSpec::Output::Null;
  // A cancelled connect stops its master; the guard removes what is left.
  spec.abandon = SpawnSpec::Abandon::Kill;
  // With -f the started process exits once the master is authenticated and
  // in the background, so this waits for exactly the authentication.
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure || outcome.output.exit_code != 0) {
    BackendError error = failure(kConnectFailed);
    error.command_line = quoted_command_line(spec.argv.front(),
                                        std::span(spec.argv).subspan(1));
    if (!outcome.failure) {
      error.exit_status = outcome.output.exit_code;
      error.stderr_tail = BackendError::tail_of(read_file(*dir / "log"));
    }
    co_return error;
  }

  g_control_base = *base;
  auto session = std::make_shared<SshSession>(guard.keep());
  register_session(session);
  co_return std::unique_ptr<Backend>(std::make_unique<SshBackend>(std::move(session)));
}

Op<RawOutput> SshBackend::execute(const std::string& program, std::span<const std::string> args) {
  std::shared_ptr<SshSession> session = session_;
  SpawnSpec spec;
  spec.argv = {"ssh",  "-S", session->socket_path(), "-o", "BatchMode=yes", "-T", "-p", "9",
               "none", "--"};
  spec.argv.reserve(spec.argv.size() + 1 + args.size());
  spec.argv.push_back(shell_quote(program));
  for (const auto& arg : args) spec.argv.push_back(shell_quote(arg));
  spec.input = SpawnSpec::Input::Null;
  spec.abandon = SpawnSpec::Abandon::Kill;

  AsyncSemaphore& channels = session->channels();
  if (!channels.try_acquire()) {
    std::error_code ec;
    co_await channels.async_acquire(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return cancelled();
  }
  ChannelPermit permit(channels);
  for (auto pause = kFirstRefusalPause;; pause = std::min(pause * 2, kLongestRefusalPause)) {
    ChildOutcome outcome = co_await run_child(spec);
    if (!refused_by_server(outcome)) co_return judge_client(std::move(outcome));
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return cancelled();
  }
}

}  // namespace quorvane
