// The two runtimes behind the call bridge.
//
// HostRuntime: one per host, for blocking calls. A blocking call's own thread
// drives the host's io_context until its operation completes, so an idle host
// costs no thread and no CPU. Blocking calls from several threads at once
// (the interpreter lock is released while they wait) take turns: one drives
// the context and runs every handler, the others wait to be told their
// operation has completed, and the next one takes over when the driver's own
// is done. Handlers therefore never run on two threads at once, as before.
//
// AsyncRuntime: one per process, for awaitable calls: a few I/O threads and a
// separate hand-over thread, the only one that takes the interpreter lock, so
// a Python thread holding the lock for long never stalls anyone's I/O.
//
// After fork() the child gets fresh runtimes: the parent's threads do not
// exist there and their objects may hold locks, so they are left untouched.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "fork.h"

struct _is;  // PyInterpreterState, without the interpreter's headers here
using PyInterpreterState = _is;

namespace quorvane {

// An operation outcome: the Result, or the exception that escaped the
// operation (an internal fault).
template <class T>
struct Outcome {
  Result<T> result;
  std::exception_ptr fault;
  // A blocking call given up because the caller was interrupted: the
  // operation was cancelled and its result means nothing.
  bool interrupted = false;
};

// How often a blocking call lets the caller's interrupt check run (for
// Python, its signal handlers): Ctrl-C is felt within this.
inline constexpr std::chrono::milliseconds kInterruptPoll{50};
inline constexpr std::chrono::milliseconds kReapAfterCancel{100};

class HostRuntime {
 public:
  HostRuntime();
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // Runs `op` on the calling thread until it completes. Every kInterruptPoll
  // while it waits, `interrupted()` is asked; once it says yes, the operation
  // is cancelled as a cancelled awaitable is (children it would leave behind
  // are killed or left to be reaped, as it says) and awaited to its end.
  template <class T, class Interrupted>
  Outcome<T> block_on(Op<T> op, Interrupted&& interrupted) {
    asio::io_context& ctx = context();
    // Written by whichever thread runs the completion, under mutex_. The
    // signal is shared with the handler that emits it on the context, which
    // may run after this call has returned.
    Turn& turn = *turn_;
    std::optional<Outcome<T>> out;
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        ctx, std::move(op),
        asio::bind_cancellation_slot(
            cancel->slot(), [&turn, &out, cancel](std::exception_ptr fault, Result<T> result) {
              std::lock_guard lock(turn.mutex);
              out.emplace(Outcome<T>{std::move(result), fault});
              turn.changed.notify_all();
            }));
    bool cancelled = false;
    auto check_at = std::chrono::steady_clock::now() + kInterruptPoll;
    std::unique_lock lock(turn.mutex);
    while (!out) {
      if (!turn.driving) {
        if (drive_once(ctx, turn, lock, kInterruptPoll) && !out) break;  // out of work: stalled
      } else {
        turn.changed.wait_until(lock, check_at);
      }
      if (out || cancelled || std::chrono::steady_clock::now() < check_at) continue;
      check_at = std::chrono::steady_clock::now() + kInterruptPoll;
      lock.unlock();
      bool stop = interrupted();
      lock.lock();
      if (stop) {
        cancelled = true;
        // Handlers (the operation's cancellation among them) run only on the
        // driving thread.
        asio::post(ctx, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
      }
    }
    if (!out) {
      out.emplace(Outcome<T>{Result<T>{},
                             std::make_exception_ptr(std::runtime_error("the operation stalled"))});
    }
    Outcome<T> outcome = std::move(*out);
    // Children the cancel killed are reaped now rather than at this host's
    // next call; one left running is not waited for beyond this.
    if (cancelled) {
      auto until = std::chrono::steady_clock::now() + kReapAfterCancel;
      while (std::chrono::steady_clock::now() < until) {
        if (turn.driving) {
          turn.changed.wait_until(lock, until);
        } else if (drive_once(ctx, turn, lock,
                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now()))) {
          break;
        }
      }
    }
    outcome.interrupted = cancelled;
    return outcome;
  }

  // Runs what is left on this runtime (the reaping of children killed by a
  // cancelled operation) to its end; for a runtime about to be dropped.
  void finish_pending();

 private:
  // Whose turn it is to drive the context, and the news waiting threads
  // are woken for: an operation completed, or the turn is free.
  struct Turn {
    std::mutex mutex;
    std::condition_variable changed;
    bool driving = false;
  };

  // The context (and the turn that goes with it), made anew in a forked
  // child.
  asio::io_context& context();
  // Takes the driver's turn (the caller holds `lock` and nobody drives):
  // runs at most one handler, waiting up to `wait`, then gives the turn back
  // and wakes the waiting threads. True when the context has run out of work.
  static bool drive_once(asio::io_context& ctx, Turn& turn, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds wait);

  // Both abandoned, not deleted, after fork(): another thread of the parent
  // may have held the lock.
  asio::io_context* ctx_;
  Turn* turn_;
  unsigned generation_;
};

// Work handed to Python: runs on the hand-over thread with the interpreter
// lock held.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual void deliver() = 0;
};

class AsyncRuntime {
 public:
  // The process-wide runtime, created on first use; null once the
  // interpreter has begun to shut down.
  static AsyncRuntime* get();
  // Marks the interpreter as shutting down (no runtime is made after this)
  // and returns the runtime to stop, if any. Call with the interpreter lock.
  static AsyncRuntime* begin_shutdown();
  // Stops hand-overs and I/O threads and joins them. Call with the
  // interpreter lock released: the hand-over thread may be waiting for it.
  void stop_and_join();

  asio::io_context& context() { return ctx_; }
  void hand_over(std::shared_ptr<Delivery> delivery);

 private:
  AsyncRuntime();
  void hand_over_loop(PyInterpreterState* interpreter);

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> io_threads_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Delivery>> queue_;
  bool stopping_ = false;
  std::thread hand_over_thread_;
};

}  // namespace quorvane
