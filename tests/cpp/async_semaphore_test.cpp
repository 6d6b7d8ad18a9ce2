// The channel queue: order, cancellation of waiters, completion on the
// waiter's own executor, and many threads at once.
#include "backend/async_semaphore.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

TEST(AsyncSemaphore, WaitersAreServedInOrder) {
  asio::io_context ctx;
  AsyncSemaphore semaphore(1);
  std::string order;
  ASSERT_TRUE(semaphore.try_acquire());
  for (char name : {'a', 'b', 'c'}) {
    semaphore.async_acquire(asio::bind_executor(ctx, [&order, name](std::error_code ec) {
      EXPECT_FALSE(ec);
      order += name;
    }));
  }
  ctx.poll();
  EXPECT_EQ(order, "");                   // nothing completes inside async_acquire or release
  EXPECT_FALSE(semaphore.try_acquire());  // a free permit would still go to the queue first
  for (int i = 0; i < 3; ++i) semaphore.release();
  EXPECT_EQ(order, "");
  ctx.poll();
  // The three were handed the same permit in turn; the last release freed it.
  EXPECT_EQ(order, "abc");
}

TEST(AsyncSemaphore, CompletionRunsOnTheWaitersExecutor) {
  asio::io_context ctx;
  AsyncSemaphore semaphore(1);
  ASSERT_TRUE(semaphore.try_acquire());
  bool done = false;
  semaphore.async_acquire(asio::bind_executor(ctx, [&](std::error_code) {
    EXPECT_TRUE(ctx.get_executor().running_in_this_thread());
    done = true;
  }));
  std::thread releaser([&] { semaphore.release(); });
  releaser.join();
  EXPECT_FALSE(done);
  ctx.run_one();
  EXPECT_TRUE(done);
}

TEST(AsyncSemaphore, AWaiterKeepsItsExecutorBusyUntilServed) {
  // The blocking face drives an io_context only until its operation ends;
  // a queued waiter must keep run() from returning for want of work.
  asio::io_context ctx;
  AsyncSemaphore semaphore(1);
  ASSERT_TRUE(semaphore.try_acquire());
  bool done = false;
  semaphore.async_acquire(asio::bind_executor(ctx, [&](std::error_code ec) {
    EXPECT_FALSE(ec);
    done = true;
  }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    semaphore.release();
  });
  ctx.run();
  releaser.join();
  EXPECT_TRUE(done);
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueue) {
  asio::io_context ctx;
  AsyncSemaphore semaphore(1);
  ASSERT_TRUE(semaphore.try_acquire());
  asio::cancellation_signal signal;
  std::optional<std::error_code> cancelled, served;
  semaphore.async_acquire(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(ctx, [&](std::error_code ec) { cancelled = ec; })));
  semaphore.async_acquire(asio::bind_executor(ctx, [&](std::error_code ec) { served = ec; }));
  signal.emit(asio::cancellation_type::terminal);
  ctx.poll();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, asio::error::operation_aborted);
  EXPECT_FALSE(served);
  semaphore.release();  // goes past the cancelled waiter to the next one
  ctx.poll();
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served);
  semaphore.release();
  EXPECT_TRUE(semaphore.try_acquire());  // and no permit was lost on the way
}

TEST(AsyncSemaphore, CancellingAServedWaiterChangesNothing) {
  asio::io_context ctx;
  AsyncSemaphore semaphore(1);
  ASSERT_TRUE(semaphore.try_acquire());
  asio::cancellation_signal signal;
  int completions = 0;
  std::error_code result;
  semaphore.async_acquire(
      asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(ctx, [&](std::error_code ec) {
                                     ++completions;
                                     result = ec;
                                   })));
  semaphore.release();
  signal.emit(asio::cancellation_type::terminal);  // after the grant, before it ran
  ctx.poll();
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(result);
  EXPECT_FALSE(semaphore.try_acquire());  // the permit is the waiter's
}

TEST(AsyncSemaphore, CoroutinesOnManyThreadsNeverExceedTheLimit) {
  constexpr size_t kLimit = 3;
  constexpr int kTasks = 200;
  asio::io_context ctx;
  AsyncSemaphore semaphore(kLimit);
  std::atomic<int> inside{0}, most{0}, finished{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        asio::make_strand(ctx),
        [&]() -> asio::awaitable<void> {
          if (!semaphore.try_acquire()) co_await semaphore.async_acquire(asio::use_awaitable);
          int now = ++inside;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          asio::steady_timer pause(co_await asio::this_coro::executor,
                                   std::chrono::microseconds(100));
          co_await pause.async_wait(asio::use_awaitable);
          --inside;
          semaphore.release();
          ++finished;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(most.load(), static_cast<int>(kLimit));
}

}  // namespace
}  // namespace quorvane
