// One stop line at a time per master, naming every group waiting for one.
#include "backend/ssh/group_stops.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace quorvane {
namespace {

// Gives the slot back on every way out of the coroutine.
class SlotHeld {
 public:
  explicit SlotHeld(AsyncSemaphore& slot) : slot_(slot) {}
  ~SlotHeld() { slot_.release(); }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;

 private:
  AsyncSemaphore& slot_;
};

}  // namespace

asio::awaitable<bool> GroupStops::stop(int pgid, const RunLine& run_line) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(pgid);
  }
  // Callers come here from a cancel, with their cancellation state reset:
  // nothing cancels this wait, which lasts as long as the lines before it.
  if (!slot_.try_acquire()) {
    std::error_code ignored;
    co_await slot_.async_acquire(asio::redirect_error(asio::use_awaitable, ignored));
  }
  SlotHeld held(slot_);
  std::vector<int> groups;
  {
    std::lock_guard lock(mutex_);
    // A line that ran while this caller waited for the slot may have named
    // its group already.
    if (auto named = stopped_.find(pgid); named != stopped_.end()) {
      const bool ran = named->second;
      stopped_.erase(named);
      co_return ran;
    }
    groups.swap(waiting_);
  }
  const bool ran = co_await run_line(groups);
  {
    std::lock_guard lock(mutex_);
    for (int group : groups) {
      if (group != pgid) stopped_[group] = ran;
    }
  }
  co_return ran;
}

}  // namespace quorvane
