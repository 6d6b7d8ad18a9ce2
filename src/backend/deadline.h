// A command's time limit: the operation raced against a timer, and the
// loser cancelled (and awaited to its end, so that what a cancel does to
// stop a program has happened when the timeout is reported).
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "backend/backend.h"

namespace quorvane {

template <class T>
Op<T> within(Op<T> op, std::chrono::duration<double> limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  auto first = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return BackendError::timeout(limit);
}

}  // namespace quorvane
