// A counting semaphore for Asio operations on any executor and any thread:
// waiters queue in order, are resumed on their own executor, and leave the
// queue when their operation is cancelled.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace quorvane {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes a permit at once if one is free and nobody waits for one.
  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !queue_.empty()) return false;
    --available_;
    return true;
  }

  // Completes with no error once a permit is the caller's, or with
  // operation_aborted when cancelled through the handler's cancellation slot
  // while still queued (then it holds no permit). The completion is posted to
  // the handler's executor, never run inside release() or a cancellation, and
  // that executor counts it as outstanding work meanwhile, so a thread that
  // drives it until the operation ends does not run out of work and return.
  template <class CompletionToken>
  auto async_acquire(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [this](auto handler) { this->start_waiting(std::move(handler)); }, token);
  }

  // Gives a permit back: to the longest waiter, if there is one.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        ++available_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      next->queued = false;
    }
    next->complete({});
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
    bool queued = false;  // guarded by mutex_
    std::list<std::shared_ptr<Waiter>>::iterator position;
  };

  template <class Handler>
  class WaiterFor final : public Waiter {
   public:
    explicit WaiterFor(Handler handler)
        : handler_(std::move(handler)),
          slot_(asio::get_associated_cancellation_slot(handler_)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)) {}

    asio::cancellation_slot slot() const { return slot_; }

    void complete(std::error_code ec) override {
      auto work = std::move(work_);
      asio::post(work, [handler = std::move(handler_), slot = slot_, work, ec]() mutable {
        // On the handler's executor, where the cancellation signal is emitted
        // too: our cancellation handler is gone before the operation resumes.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec);
      });
    }

   private:
    Handler handler_;
    asio::cancellation_slot slot_;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work_;
  };

  // Installed in the waiter's cancellation slot; any kind of cancellation
  // takes a waiter out of the queue, as nothing has happened yet.
  class Canceller {
   public:
    Canceller(AsyncSemaphore* semaphore, std::shared_ptr<Waiter> waiter)
        : semaphore_(semaphore), waiter_(std::move(waiter)) {}
    void operator()(asio::cancellation_type) { semaphore_->cancel(waiter_); }

   private:
    AsyncSemaphore* semaphore_;
    std::shared_ptr<Waiter> waiter_;
  };

  template <class Handler>
  void start_waiting(Handler handler) {
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    // Armed before the waiter is queued: once it is, a release() on another
    // thread may complete it, and from then on only that completion, on the
    // waiter's executor, touches the slot.
    if (auto slot = waiter->slot(); slot.is_connected()) {
      slot.template emplace<Canceller>(this, waiter);
    }
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      if (available_ > 0 && queue_.empty()) {
        --available_;
        granted = true;
      } else {
        waiter->queued = true;
        waiter->position = queue_.insert(queue_.end(), waiter);
      }
    }
    if (granted) waiter->complete({});
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (!waiter->queued) return;  // already granted; its completion is on its way
      queue_.erase(waiter->position);
      waiter->queued = false;
    }
    waiter->complete(asio::error::operation_aborted);
  }

  std::mutex mutex_;
  size_t available_;
  std::list<std::shared_ptr<Waiter>> queue_;
};

}  // namespace quorvane
