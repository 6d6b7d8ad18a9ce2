// One passenger session through a master's control socket, on the executor
// of the awaiting coroutine.
#include "backend/ssh/mux_direct.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "backend/child.h"
#include "backend/ssh/mux_protocol.h"
#include "backend/unique_fd.h"

extern char** environ;

namespace quorvane {
namespace {

using asio::local::stream_protocol;
using asio::posix::stream_descriptor;

// How long a burst may wait for room on the control socket. The master reads
// the request and then blocks on each descriptor, so room comes at once from
// a live master; this bounds only a master that has stopped.
constexpr int kBurstPollMillis = 2000;

// How long a cancelled command waits for its process group's report (the
// shell prints it before anything else, so it is on its way).
constexpr std::chrono::milliseconds kReportWait{2000};

std::atomic<uint32_t> g_request_ids{1};

bool wait_writable(int socket) {
  pollfd entry{socket, POLLOUT, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, kBurstPollMillis);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & POLLOUT) && !(entry.revents & (POLLERR | POLLHUP));
  }
}

// Sends all of `bytes` before returning: no other work of this thread runs
// in between. An errno, or 0.
int send_now(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(socket)) continue;
    return sent < 0 && errno != EAGAIN ? errno : EPIPE;
  }
  return 0;
}

// One data byte carrying one descriptor, as the master reads each of them.
int send_descriptor(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == 1) return 0;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(socket)) continue;
    return sent < 0 && errno != EAGAIN ? errno : EPIPE;
  }
}

// The request, then standard input, output and error, back to back on this
// thread: a master that has read the request blocks (for everybody) until it
// has all three descriptors.
int send_burst(int socket, std::string_view request, int in, int out, int err) {
  if (int error = send_now(socket, request)) return error;
  for (int fd : {in, out, err}) {
    if (int error = send_descriptor(socket, fd)) return error;
  }
  return 0;
}

// The control connection and our ends of the session's pipes, while the
// session runs, with a reader for each: plain handlers that re-arm
// themselves, on the executor of the awaiting coroutine (a strand, or the
// one thread of a blocking call), so they share this freely.
class Session {
 public:
  Session(const asio::any_io_executor& ex, DirectRun& run, PidMarker* marker, MethodInput* method)
      : socket(ex),
        out(ex),
        err(ex),
        all_stopped_(ex),
        run_(run),
        marker_(marker),
        method_(method) {}

  stream_protocol::socket socket;
  stream_descriptor out, err;
  mux::Framer framer;
  uint32_t request_id = 0;
  bool opened = false;
  bool refused = false;
  bool broken = false;
  // After a cancel: stop as soon as the process group is known, or the
  // session is over.
  bool until_report = false;

  void close_all() {
    std::error_code ignored;
    socket.close(ignored);
    out.close(ignored);
    err.close(ignored);
  }

  // Starts the three readers. Each stops on its own: at the end of its
  // stream, on an error, or when its object is cancelled or closed.
  void start_readers() {
    readers_ = 3;
    read_control();
    read_stdout();
    read_stderr();
  }

  // A cancel misses a read whose completion is already queued, so the
  // reader also looks at this flag before it reads again.
  void stop_stdout() {
    stdout_stopping_ = true;
    std::error_code ignored;
    out.cancel(ignored);
  }

  bool readers_stopped() const { return readers_ == 0; }

  // Waits until every reader has stopped, or until `deadline`, or until the
  // awaiting coroutine is cancelled; the session's objects must not go away
  // before the readers have stopped.
  asio::awaitable<void> until_stopped(std::chrono::steady_clock::time_point deadline) {
    if (readers_ == 0) co_return;
    all_stopped_.expires_at(deadline);
    std::error_code ec;
    co_await all_stopped_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  void reader_stopped() {
    if (--readers_ == 0) all_stopped_.cancel();
  }

  // Reads control messages until the master closes the connection.
  void read_control() {
    std::string_view body;
    mux::Framer::Status status;
    while ((status = framer.next(body)) == mux::Framer::Status::Ready) {
      if (!take(body)) return reader_stopped();
    }
    if (status == mux::Framer::Status::Malformed) {
      fail();
      return reader_stopped();
    }
    socket.async_read_some(asio::buffer(control_chunk_), [this](std::error_code ec, size_t n) {
      if (ec == asio::error::eof) {
        // The master is done with the session; what it still wrote to the
        // pipes drains on its own.
        run_.ended = true;
        if (until_report) cancel_reads();
        return reader_stopped();
      }
      if (ec) {
        if (ec != asio::error::operation_aborted) fail();
        return reader_stopped();
      }
      framer.append(std::string_view(control_chunk_.data(), n));
      read_control();
    });
  }

  // Reads go straight into the text, in steps that grow with it: a few bytes
  // cost no big buffer, megabytes no more reads than the pipe's size needs.
  // Output too big to hold ends the session (it would stall on a full pipe).
  template <class Then>
  void read_into(stream_descriptor& from, std::string& text, Then then) {
    const size_t had = text.size();
    const size_t step = std::clamp<size_t>(had, 1024, 65536);
    try {
      text.resize(had + step);
    } catch (const std::exception&) {
      broken = true;
      run_.said = "the command's output does not fit in memory";
      close_all();
      return then(asio::error::no_memory);
    }
    from.async_read_some(asio::buffer(text.data() + had, step),
                         [&text, had, then](std::error_code ec, size_t n) {
                           text.resize(had + n);
                           then(ec);
                         });
  }

  void read_stdout() {
    if (!out.is_open() || stdout_stopping_) return reader_stopped();
    read_into(out, run_.output.stdout_bytes, [this](std::error_code ec) {
      if (ec) return reader_stopped();
      read_stdout();
    });
  }

  // Reads the error output, cutting the group's report out of it.
  void read_stderr() {
    if (until_report && (!marker_ || marker_->pid())) return reader_stopped();
    if (!err.is_open()) return reader_stopped();
    read_into(err, run_.output.stderr_bytes, [this](std::error_code ec) {
      if (ec) return reader_stopped();
      if (marker_ && !marker_->pid()) {
        marker_->scan(run_.output.stderr_bytes);
        if (marker_->pid()) {
          run_.pgid = marker_->pid();
          // After a cancel this was all we waited for: the control reader
          // need not wait for a session that will not end by itself.
          if (until_report) {
            std::error_code ignored;
            socket.cancel(ignored);
          }
        }
      }
      if (method_) method_->on_error_output(run_.output.stderr_bytes);
      read_stderr();
    });
  }

  // Handles one message; false when the connection is finished with.
  bool take(std::string_view body) {
    std::optional<mux::Message> message = mux::decode(body);
    if (!message) return fail();
    if (!opened) {
      if (auto* opened_now = std::get_if<mux::SessionOpened>(&*message)) {
        if (opened_now->request_id != request_id) return fail();
        opened = true;
        session_id_ = opened_now->session_id;
        return true;
      }
      if (auto* refusal = std::get_if<mux::Refusal>(&*message)) {
        if (refusal->request_id != request_id) return fail();
        refused = true;
        run_.said = (refusal->permission_denied ? "Master refused session request: "
                                                : "session request failed: ") +
                    refusal->reason;
        // The master keeps a refused connection open; the session never
        // started, so nothing more will come on the pipes either.
        close_all();
        return false;
      }
      return fail();
    }
    if (auto* exit = std::get_if<mux::ExitMessage>(&*message)) {
      if (exit->session_id != session_id_ || run_.exit_value) return fail();
      run_.exit_value = exit->exit_value;
      return true;
    }
    if (auto* tty = std::get_if<mux::TtyAllocFail>(&*message)) {
      return tty->session_id == session_id_ || fail();
    }
    return fail();
  }

  // A reply we cannot make sense of: only our own connection goes.
  bool fail() {
    broken = true;
    run_.said = "the master sent a reply that is not part of its protocol";
    close_all();
    return false;
  }

  void cancel_reads() {
    std::error_code ignored;
    err.cancel(ignored);
  }

  asio::steady_timer all_stopped_;  // cancelled by the last reader to stop
  int readers_ = 0;
  bool stdout_stopping_ = false;
  std::array<char, 512> control_chunk_;
  DirectRun& run_;
  PidMarker* marker_;
  MethodInput* method_;
  uint32_t session_id_ = 0;
};

DirectRun ended_as(DirectRun::End end, std::string said) {
  DirectRun run;
  run.end = end;
  run.said = std::move(said);
  return run;
}

// The null device, as every session's standard input: opened once, and
// looked at again on each use, since a forked child may have closed the
// descriptor and had its number reused. `own` holds a fresh one when needed.
int null_device(UniqueFd& own) {
  struct Opened {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
  };
  static const Opened shared = [] {
    Opened opened;
    opened.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (opened.fd >= 0 && ::fstat(opened.fd, &status) == 0) {
      opened.device = status.st_dev;
      opened.inode = status.st_ino;
    }
    return opened;
  }();
  struct stat status;
  if (shared.fd >= 0 && ::fstat(shared.fd, &status) == 0 && status.st_dev == shared.device &&
      status.st_ino == shared.inode && S_ISCHR(status.st_mode)) {
    return shared.fd;
  }
  own.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return own.get();
}

// A pipe: our read end (non-blocking, for the executor) and the end we pass.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

}  // namespace

std::vector<std::string> locale_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view variable = *entry;
    if (variable.starts_with("LANG=") || variable.starts_with("LC_")) {
      if (variable.find('=') != std::string_view::npos) out.emplace_back(variable);
    }
  }
  return out;
}

std::string stop_groups_command(std::span<const int> pgids) {
  // `kill -SIG -PGID` is the one form every login shell's kill takes: dash
  // reads `kill -TERM -- -PGID` as a signal to "-", busybox ash refuses `--`
  // after `-s TERM`, dash refuses `-s TERM -PGID`. The groups are written
  // out in each function (zsh does not split a variable into words), and a
  // failure of one step (a group already gone) never skips the next.
  //
  // The line waits for the groups in 25 ms steps, so that programs that obey
  // TERM at once cost a step, but only about a quarter of a second: the
  // rest of the grace, and the KILL, go to a background job of the remote
  // shell that holds no session (its streams are the null device). A
  // group's children whose parent died stay zombies until the remote init
  // reaps them, which some take a second or more to do, and `kill -0` counts
  // zombies; a line that waited them out would hold the stop session and
  // every stop queued behind it.
  std::string groups;
  for (int pgid : pgids) groups += " " + std::to_string(pgid);
  return "qv_signal() { for g in" + groups +
         "; do kill -$1 -$g 2>/dev/null; done; }; "
         "qv_left() { for g in" +
         groups +
         "; do kill -0 -$g 2>/dev/null && return 0; done; return 1; }; "
         "qv_signal TERM; n=0; while qv_left; do n=$((n + 1)); if [ $n -gt 10 ]; then "
         "(trap '' HUP; while qv_left && [ $n -lt 40 ]; do sleep 0.025; n=$((n + 1)); done; "
         "qv_left && qv_signal KILL) </dev/null >/dev/null 2>&1 & exit 0; fi; sleep 0.025; done";
}

asio::awaitable<DirectRun> run_direct(const std::string& socket_path, const std::string& command,
                                      PidMarker* marker, PidMarker::Form form,
                                      MethodInput* method) {
  using End = DirectRun::End;
  auto ex = co_await asio::this_coro::executor;
  const std::string cannot_connect = "Control socket connect(" + socket_path + "): ";

  stream_protocol::endpoint endpoint;
  try {
    endpoint = stream_protocol::endpoint(socket_path);
  } catch (const std::system_error& e) {
    co_return ended_as(End::NoMaster, cannot_connect + os_error_text(e.code().value()));
  }

  DirectRun run;
  Session session(ex, run, marker, method);
  std::error_code ec;
  co_await session.socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return ended_as(End::Cancelled, {});
  if (ec) co_return ended_as(End::NoMaster, cannot_connect + ec.message());

  // Our hello may go before the master's arrives; the request waits for it,
  // as the version decides whether we may send one at all.
  const std::string hello = mux::encode_hello();
  // A few bytes on a fresh connection: they always fit, so no wait.
  if (send_now(session.socket.native_handle(), hello) != 0) {
    co_return ended_as(End::NoMaster, "master hello exchange failed");
  }
  std::string_view body;
  std::array<char, 512> chunk;
  mux::Framer::Status status = mux::Framer::Status::NeedMore;
  while (!ec && (status = session.framer.next(body)) == mux::Framer::Status::NeedMore) {
    size_t n = co_await session.socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    session.framer.append(std::string_view(chunk.data(), n));
  }
  if (ec == asio::error::operation_aborted) co_return ended_as(End::Cancelled, {});
  const char* no_hello = "master hello exchange failed";
  if (ec || status != mux::Framer::Status::Ready) co_return ended_as(End::NoMaster, no_hello);
  std::optional<mux::Message> greeting = mux::decode(body);
  auto* master_hello = greeting ? std::get_if<mux::Hello>(&*greeting) : nullptr;
  if (!master_hello) co_return ended_as(End::NoMaster, no_hello);
  if (master_hello->version != mux::kProtocolVersion) {
    co_return ended_as(End::OtherVersion, "unsupported multiplexing protocol version " +
                                              std::to_string(master_hello->version));
  }

  UniqueFd out_read, out_write, err_read, err_write;
  // The master reads the method's socket and sends on what it is given, and
  // its end of file; other sessions read the null device.
  UniqueFd own_in;
  int in_fd = -1;
  int error = 0;
  if (method) {
    in_fd = method->command_end();
  } else {
    in_fd = null_device(own_in);
    if (in_fd < 0) error = errno;
  }
  if (!error) error = make_pipe(out_read, out_write);
  if (!error) error = make_pipe(err_read, err_write);
  if (!error) {
    session.out.assign(out_read.release(), ec);
    if (!ec) session.err.assign(err_read.release(), ec);
    if (ec) error = ec.value();
  }
  if (error)
    co_return ended_as(End::Broken, "cannot make the session's pipes: " + os_error_text(error));

  session.request_id = g_request_ids.fetch_add(1, std::memory_order_relaxed);
  const std::string full_command = marker ? marker->report_prefix(form) + command : command;
  const std::string request =
      mux::encode_new_session(session.request_id, full_command, locale_environment());
  if (int failed = send_burst(session.socket.native_handle(), request, in_fd, out_write.get(),
                              err_write.get())) {
    // The master sees our connection close and gives up on it alone.
    session.close_all();
    co_return ended_as(End::NoMaster, "send fds failed: " + os_error_text(failed));
  }
  run.sent = true;
  // The master holds its own copies now; ours would keep the pipes open.
  own_in.reset();
  if (method) method->drop_command_end();
  out_write.reset();
  err_write.reset();

  // From here on the readers use this frame: nothing may end it before they
  // have stopped, not even a cancel that came in between two waits (which
  // would otherwise throw at the next one).
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  session.start_readers();
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() == asio::cancellation_type::none) {
    co_await session.until_stopped(std::chrono::steady_clock::time_point::max());
  }
  if (cancel.cancelled() != asio::cancellation_type::none) {
    // Whatever follows (the wait for the report, then the caller's stopping
    // of the group) must run to its end.
    co_await asio::this_coro::reset_cancellation_state();
    // A method's program is stopped with its privileges, through the input
    // the master still relays while our connection is open.
    if (method) method->stop();
    if (marker && !run.pgid && !run.ended && !session.refused && !session.broken) {
      session.until_report = true;
      session.stop_stdout();
      co_await session.until_stopped(std::chrono::steady_clock::now() + kReportWait);
    }
    session.close_all();
    while (!session.readers_stopped()) {
      co_await session.until_stopped(std::chrono::steady_clock::time_point::max());
    }
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    run.end = End::Cancelled;
    co_return run;
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (session.refused) {
    run.end = End::Refused;
  } else if (session.broken) {
    run.end = End::Broken;
  } else {
    run.end = End::Finished;
    run.output.exit_code = run.exit_value ? static_cast<int32_t>(*run.exit_value) : -1;
  }
  co_return run;
}

}  // namespace quorvane
