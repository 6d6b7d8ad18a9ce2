// The backend of "ssh://" hosts: one OpenSSH master connection per host, and
// per command either one short-lived `ssh` client through its control socket
// or (when asked for) one session we open on that socket ourselves.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/async_semaphore.h"
#include "backend/backend.h"
#include "backend/ssh/group_stops.h"
#include "fork.h"

namespace quorvane {

// One master connection: its private control directory, the master's log and
// its control socket. Shared by the backend and every command in flight; the
// last share to go closes the master and removes the directory.
class SshSession {
 public:
  // OpenSSH servers refuse more sessions than this on one connection
  // (MaxSessions defaults to 10), and the client then exits with 255 as if
  // the connection were lost; commands beyond it wait for a free channel.
  static constexpr size_t kMaxChannels = 10;

  // `master_pidfd`: a pidfd of the master process (owned), or -1. With
  // `stops`, one channel is kept for stopping the remote programs of
  // cancelled commands, and commands have the others.
  SshSession(std::filesystem::path control_dir, int master_pidfd, bool stops = false);
  // Closes the master (`ssh -O exit`) and removes the directory, unless
  // closed already or made by the parent of this forked process.
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  const std::filesystem::path& control_dir() const { return control_dir_; }
  const std::string& log_path() const { return log_path_; }
  const std::string& socket_path() const { return socket_path_; }
  // The channel limit of this process's commands. A child after fork() gets
  // a fresh one: the parent's commands in flight would never give their
  // permits back there, and its threads may have held the semaphore's lock.
  AsyncSemaphore& channels();
  // The stops of this process's cancelled commands, in the channel kept for
  // them (fresh after fork() as well).
  GroupStops& group_stops();
  // The master was closed at interpreter exit.
  bool closed() const { return closed_.load(std::memory_order_relaxed); }
  // The master process has exited (killed, or its connection lost): its
  // pidfd has become readable, or, when its pid is unknown, nothing listens
  // on its socket any more. Cheap enough to ask before every command.
  bool master_exited() const;
  // The master has exited, or has begun to: as above, or its /proc entry is
  // gone, a zombie, or flagged as exiting. A dying process closes its
  // descriptors before its pidfd becomes readable, so this is what tells,
  // right after a command's pipes reached end of file, that the death may
  // have closed them. One read of /proc and one poll.
  bool master_dying() const;

  // What can explain a refused session: commands of ours running now, and
  // commands abandoned while their client ran (the server keeps such a
  // session until its remote program ends).
  std::atomic<int> running{0};
  std::atomic<unsigned> abandoned{0};

  // For the interpreter's exit, called with the interpreter lock held: from
  // now on no master may start in this process (it would never be closed),
  // and every session it opened and still holds is handed back, to close.
  static std::vector<std::shared_ptr<SshSession>> begin_exit();
  // Closes these masters all at once and removes their directories, within
  // `budget` (about); a master that has not answered by then is killed.
  static void close(const std::vector<std::shared_ptr<SshSession>>& sessions,
                    std::chrono::milliseconds budget);
  // begin_exit() has been called in this process.
  static bool exiting();

 private:
  struct Channels {
    Channels(unsigned generation, size_t commands) : generation(generation), semaphore(commands) {}
    unsigned generation;
    AsyncSemaphore semaphore;
    GroupStops stops;
  };

  Channels& channels_of_this_process();
  static void close_masters(const std::vector<SshSession*>& sessions,
                            std::chrono::milliseconds budget);

  std::filesystem::path control_dir_;
  std::string log_path_;
  std::string socket_path_;
  int master_pidfd_;                 // -1: the master's pid is unknown
  pid_t master_pid_;                 // its pid; 0: unknown
  unsigned generation_;              // of the process that opened the master
  size_t command_channels_;          // kMaxChannels, less one kept for stops
  std::atomic<bool> closed_{false};  // the master was told to exit
  std::atomic<Channels*> channels_;  // replaced (never freed) after fork()
};

// How commands reach the master: through an `ssh` client each ("client"),
// or by speaking its control protocol ourselves ("direct").
enum class MuxMode { Client, Direct };

// What a master is started with; kept, so that one that has died is replaced
// by the same.
struct MasterParams {
  std::string host;
  std::optional<std::string> user;
  std::optional<uint16_t> port;
  std::optional<std::string> ssh_config;
};

// Commands go to the current master. Once it has died, the next command
// opens a new one with the same parameters (one open shared by every command
// that finds it dead) and runs there; a command that may have started on the
// dead master is never sent again.
class SshBackend final : public Backend {
 public:
  SshBackend(std::shared_ptr<SshSession> session, MasterParams params, MuxMode mode)
      : params_(std::move(params)), mode_(mode), session_(std::move(session)) {}
  ~SshBackend() override;

  // Starts the master for `host` and waits until it has authenticated and
  // gone to the background. Every failure is a Connection error and leaves
  // no control directory behind.
  static Op<std::unique_ptr<Backend>> connect(std::string host, std::optional<std::string> user,
                                              std::optional<uint16_t> port,
                                              std::optional<std::string> ssh_config,
                                              MuxMode mode = MuxMode::Client);

  Op<RawOutput> execute(const std::string& program, std::span<const std::string> args,
                        const MethodTalk* talk) override;
  // Ending a client says nothing to the server: its program runs on.
  std::string left_after_timeout() const override {
    return mode_ == MuxMode::Client ? "the ssh client was ended; the remote program may still run"
                                    : std::string();
  }

 private:
  // One try of a command: its result, or the server's refusal of a session
  // (the command never started), as the error to give should waiting end.
  // Made by these functions only: g++ 12 destroys the temporaries of a
  // braced aggregate in a co_return twice.
  // `unreached`: the command never started, as nothing answered on the
  // master's socket.
  struct Attempt {
    std::optional<Result<RawOutput>> result;
    BackendError refusal = BackendError::command({});
    bool unreached = false;

    static Attempt done(Result<RawOutput> result);
    static Attempt refused(BackendError error);
    static Attempt no_master(Result<RawOutput> result);
  };

  using SessionPtr = std::shared_ptr<SshSession>;

  // Starts a master and waits for its authentication; every failure is a
  // Connection error and leaves no control directory behind.
  static Op<SessionPtr> open_master(const MasterParams& params, MuxMode mode);

  // The command on one master, waiting for a channel and through the
  // server's refusals; its result, or `unreached`.
  asio::awaitable<Attempt> run_on(SessionPtr session, const std::string& program,
                                  std::span<const std::string> args, const MethodTalk* talk);
  // With `talk`, a MethodInput's socket is the client's standard input, or
  // the descriptor handed to the master for the session's, and the remote
  // login shell execs the method.
  asio::awaitable<Attempt> attempt_client(const SessionPtr& session, const std::string& program,
                                          std::span<const std::string> args,
                                          const MethodTalk* talk);
  asio::awaitable<Attempt> attempt_direct(const SessionPtr& session, const std::string& program,
                                          std::span<const std::string> args,
                                          const MethodTalk* talk);
  // Stops a remote process group left by a cancelled command, in the
  // channel kept for stops; false when no session for it could be had in
  // time.
  asio::awaitable<bool> stop_group(const SessionPtr& session, int pgid);
  // Runs one stop line for these groups; false when the server refused a
  // session for it until the time for that ran out.
  static asio::awaitable<bool> run_stop_line(SessionPtr session, std::vector<int> groups);

  SessionPtr current_session() const;
  // The master that replaces `dead`: opened by the first caller to get here,
  // while the others wait for it and share its outcome (the failure too).
  Op<SessionPtr> replace_master(SessionPtr dead);
  // One turn at replacing the master at a time; fresh after fork(), as a
  // parent's holder never gives it back there.
  AsyncSemaphore& replace_turn();

  const MasterParams params_;
  const MuxMode mode_;

  // Guards the fields below it; held only for short, non-blocking steps.
  mutable std::mutex lock_;
  SessionPtr session_;
  // Replacements tried so far, and the failure of the last one (for those
  // that waited for it).
  unsigned replacements_ = 0;
  std::optional<BackendError> replace_failure_;
  AsyncSemaphore* replace_turn_ = nullptr;  // of the process of generation below
  unsigned replace_turn_generation_ = 0;
  // The master answered in a protocol version we do not speak: this host
  // goes through `ssh` clients from then on.
  std::atomic<bool> client_only_{false};
  // The login shell's last report showed that it execs the last command of
  // a list: commands report their process group without a subshell.
  std::atomic<bool> report_leads_{false};
};

}  // namespace quorvane
