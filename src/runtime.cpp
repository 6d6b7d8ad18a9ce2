// Runtime lifetimes: created lazily, replaced after fork(), stopped once by
// the interpreter's exit hook and never destroyed by a static destructor.
#include "runtime.h"

#include <pthread.h>
#include <signal.h>

#include "pyref.h"

namespace quorvane {
namespace {

// Runtime threads take no signals: Python's handlers belong on its own
// threads, and children get an empty mask from posix_spawn anyway.
void block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Guarded by the interpreter lock: only awaitable calls and the exit hook
// reach them, and both hold it.
AsyncRuntime* g_async = nullptr;
unsigned g_async_generation = 0;
// The process (fork generation) whose interpreter is shutting down.
std::optional<unsigned> g_shut_down;

}  // namespace

HostRuntime::HostRuntime()
    : ctx_(new asio::io_context(1)), turn_(new Turn), generation_(fork_generation()) {}

HostRuntime::~HostRuntime() {
  if (generation_ == fork_generation()) {
    delete ctx_;
    delete turn_;
  }
}

void HostRuntime::finish_pending() {
  asio::io_context& ctx = context();
  if (ctx.stopped()) ctx.restart();
  ctx.run();
}

bool HostRuntime::drive_once(asio::io_context& ctx, Turn& turn, std::unique_lock<std::mutex>& lock,
                             std::chrono::milliseconds wait) {
  turn.driving = true;
  lock.unlock();
  // Gives the turn back however the handler ends, an escaping exception
  // included (it propagates to this call's caller, as before).
  struct GiveBack {
    Turn& turn;
    std::unique_lock<std::mutex>& lock;
    ~GiveBack() {
      lock.lock();
      turn.driving = false;
      turn.changed.notify_all();
    }
  } give_back{turn, lock};
  // The context stops whenever it runs out of work; only the driver
  // restarts it, as no other thread is inside it then.
  if (ctx.stopped()) ctx.restart();
  size_t ran = ctx.run_one_for(wait);
  return ran == 0 && ctx.stopped();
}

asio::io_context& HostRuntime::context() {
  if (generation_ != fork_generation()) {
    ctx_ = new asio::io_context(1);  // the parent's shares its epoll set with us
    turn_ = new Turn;
    generation_ = fork_generation();
  }
  return *ctx_;
}

AsyncRuntime* AsyncRuntime::get() {
  if (g_shut_down == fork_generation()) return nullptr;
  if (g_async && g_async_generation != fork_generation()) {
    g_async = nullptr;  // abandoned with the parent's threads
  }
  if (!g_async) {
    g_async = new AsyncRuntime();
    g_async_generation = fork_generation();
  }
  return g_async;
}

AsyncRuntime* AsyncRuntime::begin_shutdown() {
  g_shut_down = fork_generation();
  if (g_async && g_async_generation == fork_generation()) return g_async;
  return nullptr;
}

// Made with the interpreter lock held (by the first awaitable call).
AsyncRuntime::AsyncRuntime() : ctx_(), work_(asio::make_work_guard(ctx_)) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    io_threads_.emplace_back([this] {
      block_all_signals();
      ctx_.run();
    });
  }
  hand_over_thread_ = std::thread([this, interpreter] {
    block_all_signals();
    hand_over_loop(interpreter);
  });
}

void AsyncRuntime::hand_over(std::shared_ptr<Delivery> delivery) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(delivery));
  }
  wake_.notify_one();
}

// Takes the interpreter lock once per batch: results that complete together
// (a gather of many calls) are handed over together. The thread keeps one
// thread state for its whole life; making and dropping one per batch (as
// PyGILState_Ensure/Release would) maps and unmaps memory every time.
void AsyncRuntime::hand_over_loop(PyInterpreterState* interpreter) {
  PyThreadState* state = PyThreadState_New(interpreter);
  std::deque<std::shared_ptr<Delivery>> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      batch.swap(queue_);
    }
    PyEval_RestoreThread(state);
    for (auto& delivery : batch) delivery->deliver();
    batch.clear();
    PyEval_SaveThread();
  }
  // Stopping happens in the interpreter's exit hook, with the interpreter
  // still whole and the lock released for us.
  PyEval_RestoreThread(state);
  PyThreadState_Clear(state);
  PyThreadState_DeleteCurrent();
}

void AsyncRuntime::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  work_.reset();
  ctx_.stop();
  for (auto& thread : io_threads_) thread.join();
  io_threads_.clear();
  if (hand_over_thread_.joinable()) hand_over_thread_.join();
}

}  // namespace quorvane
