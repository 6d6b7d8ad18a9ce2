// Stop lines of one master: one at a time, and the groups that wait while
// one runs go together in the next; every caller learns how the line that
// named its group ended.
#include "backend/ssh/group_stops.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

// A stand-in for the session that runs a line: records the groups of each
// line, takes a little while, and says what `ran` says.
struct FakeLines {
  std::mutex mutex;
  std::vector<std::vector<int>> lines;
  int running = 0;
  int most_at_once = 0;
  bool ran = true;

  GroupStops::RunLine runner() {
    return [this](std::vector<int> groups) -> asio::awaitable<bool> {
      {
        std::lock_guard lock(mutex);
        lines.push_back(groups);
        most_at_once = std::max(most_at_once, ++running);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
      std::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      std::lock_guard lock(mutex);
      --running;
      co_return ran;
    };
  }
};

TEST(GroupStops, GroupsThatWaitWhileALineRunsGoTogetherInTheNext) {
  asio::io_context ctx;
  GroupStops stops;
  FakeLines fake;
  const GroupStops::RunLine run_line = fake.runner();
  std::map<int, bool> answers;
  auto stop = [&](int pgid) -> asio::awaitable<void> {
    answers[pgid] = co_await stops.stop(pgid, run_line);
  };
  asio::co_spawn(ctx, stop(11), asio::detached);
  ctx.poll();  // the first line is running
  for (int pgid : {12, 13, 14}) asio::co_spawn(ctx, stop(pgid), asio::detached);
  ctx.run();
  EXPECT_EQ(fake.lines, (std::vector<std::vector<int>>{{11}, {12, 13, 14}}));
  EXPECT_EQ(answers, (std::map<int, bool>{{11, true}, {12, true}, {13, true}, {14, true}}));
}

TEST(GroupStops, EveryCallerOfALineThatFoundNoSessionHearsIt) {
  asio::io_context ctx;
  GroupStops stops;
  FakeLines fake;
  fake.ran = false;
  const GroupStops::RunLine run_line = fake.runner();
  std::map<int, bool> answers;
  auto stop = [&](int pgid) -> asio::awaitable<void> {
    answers[pgid] = co_await stops.stop(pgid, run_line);
  };
  asio::co_spawn(ctx, stop(21), asio::detached);
  ctx.poll();
  asio::co_spawn(ctx, stop(22), asio::detached);
  asio::co_spawn(ctx, stop(23), asio::detached);
  ctx.run();
  EXPECT_EQ(answers, (std::map<int, bool>{{21, false}, {22, false}, {23, false}}));
  // A later stop starts afresh.
  fake.ran = true;
  asio::co_spawn(ctx, stop(24), asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(answers[24]);
  EXPECT_EQ(fake.lines.back(), std::vector<int>{24});
}

TEST(GroupStops, CallersOnManyThreadsAllStopAndNeverTwoLinesAtOnce) {
  asio::io_context ctx;
  GroupStops stops;
  FakeLines fake;
  const GroupStops::RunLine run_line = fake.runner();
  std::atomic<int> stopped{0};
  for (int pgid = 100; pgid < 140; ++pgid) {
    asio::co_spawn(
        asio::make_strand(ctx),
        [&, pgid]() -> asio::awaitable<void> {
          if (co_await stops.stop(pgid, run_line)) ++stopped;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stopped.load(), 40);
  EXPECT_EQ(fake.most_at_once, 1);
  size_t named = 0;
  for (const auto& line : fake.lines) named += line.size();
  EXPECT_EQ(named, 40u);              // each group in exactly one line
  EXPECT_LT(fake.lines.size(), 40u);  // and lines shared
}

}  // namespace
}  // namespace quorvane
