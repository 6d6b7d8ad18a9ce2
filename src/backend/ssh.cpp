// Connecting the master, running commands through its control socket, and
// closing it: every `ssh` command line this backend uses is built here.
#include "backend/ssh.h"

#include <fcntl.h>
#include <pwd.h>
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
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include "backend/child.h"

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

// How much of the master's log a failed connect shows as a note: enough for
// ssh's own complaint, which it writes last.
constexpr size_t kLogLinesShown = 10;

// A session the server refused never started the command, so it is tried
// again, a little later each time. Refusals happen below our own limit too:
// the master's close of a finished channel and the open of the next one can
// reach sshd in one read, and sshd counts the old session until it has
// handled the whole read. A server configured for fewer sessions than our
// limit is served the same way, only slower; one that accepts none fails.
constexpr int kRefusalAttempts = 100;
constexpr std::chrono::milliseconds kRefusalPause{5};

// Chosen by the first successful connect and kept for the life of the
// process. Connects are serialised by the host cache's lock, which is what
// guards this.
std::optional<std::string> g_control_base;

bool is_safe_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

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

// The base the environment asks for: XDG_STATE_HOME when set (only if
// absolute), else the home directory's .local/state. Empty: no base.
std::string control_base_from_env() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME")) {
    return xdg[0] == '/' ? std::string(xdg) : std::string();
  }
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    home = password_db_home();
  }
  if (home.empty() || home[0] != '/') return {};
  return (fs::path(home) / ".local" / "state").string();
}

// The directory to create control directories in, created if needed (with
// the umask's say on its mode); "./" when the environment names none.
std::optional<std::string> control_base_dir() {
  if (g_control_base) return g_control_base;
  std::string base = control_base_from_env();
  if (base.empty()) return "./";
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::nullopt;
  return base;
}

// A new private directory ".ssh-connection" + six random letters or digits.
std::optional<fs::path> make_control_dir(const std::string& base) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".ssh-connection";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
    fs::path dir = fs::path(base) / name;
    // 0700: the socket inside runs commands as the remote user.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// Removes a control directory on every path out of connect, unless kept.
class DirGuard {
 public:
  explicit DirGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~DirGuard() {
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  fs::path keep() { return std::exchange(dir_, {}); }

 private:
  fs::path dir_;
};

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

std::string trim_end(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string last_lines(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = trim_end(text.str());
  size_t start = all.size();
  for (; count > 0; --count) {
    size_t newline = start == 0 ? std::string::npos : all.rfind('\n', start - 1);
    if (newline == std::string::npos) return all;
    start = newline;
  }
  return all.substr(start + 1);
}

// `ssh -O exit` for a master, waited for here and now. Only this one child
// is reaped, by its pid.
void close_master(const std::string& socket) {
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
  if (!err) {
    const char* argv[] = {"ssh", "-S",   socket.c_str(), "-o",   "BatchMode=yes",
                          "-O",  "exit", "none",         nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ) == 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

BackendError command_failed(const char* filler, std::string detail = {}) {
  BackendError error = BackendError::command(std::string("SSH command failed: ") + filler);
  error.detail = trim_end(std::move(detail));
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
        return command_failed(kStdioFailed, std::move(outcome.output.stderr_bytes));
      case ChildFailure::Stage::Wait:
        return command_failed(kRemoteNotExecuted, std::move(outcome.output.stderr_bytes));
    }
  }
  switch (outcome.output.exit_code) {
    case 127:
      return command_failed(kRemoteNotExecuted, std::move(outcome.output.stderr_bytes));
    case 255:
      return command_failed(kRemoteTerminated, std::move(outcome.output.stderr_bytes));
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

}  // namespace

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) safe = safe && is_safe_shell_char(c);
  if (safe) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else if (c == '!') {
      quoted += "'\\!'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

SshSession::SshSession(std::filesystem::path control_dir)
    : control_dir_(std::move(control_dir)),
      log_path_((control_dir_ / "log").string()),
      socket_path_((control_dir_ / "master").string()),
      channels_(new Channels{fork_generation()}) {}

SshSession::~SshSession() {
  close_master(socket_path_);
  std::error_code ignored;
  fs::remove_all(control_dir_, ignored);
  Channels* channels = channels_.load();
  if (channels->generation == fork_generation()) delete channels;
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
  std::optional<std::string> base = control_base_dir();
  if (!base) co_return failure(kConnectFailed);
  std::optional<fs::path> dir = make_control_dir(*base);
  if (!dir) co_return failure(kMasterFailed);
  DirGuard guard(*dir);

  SpawnSpec spec;
  spec.argv = master_argv(*dir, host, user, port, ssh_config);
  spec.input = SpawnSpec::Input::Null;
  spec.output = SpawnSpec::Output::Null;
  // With -f the started process exits once the master is authenticated and
  // in the background, so this waits for exactly the authentication.
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure) co_return failure(kConnectFailed);
  if (outcome.output.exit_code != 0) {
    BackendError error = failure(kConnectFailed);
    error.detail = last_lines((*dir / "log").string(), kLogLinesShown);
    co_return error;
  }

  g_control_base = *base;
  auto session = std::make_shared<SshSession>(guard.keep());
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
    // Only a cancelled wait ends with an error, and nobody reads its result.
    if (ec) co_return command_failed(kRemoteNotExecuted);
  }
  ChannelPermit permit(channels);
  for (int attempt = 1;; ++attempt) {
    ChildOutcome outcome = co_await run_child(spec);
    if (attempt == kRefusalAttempts || !refused_by_server(outcome)) {
      co_return judge_client(std::move(outcome));
    }
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             kRefusalPause * std::min(attempt, 20));
    std::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace quorvane
