// The stops of one master's cancelled commands. They run one at a time, in
// the server session kept free for them, so that a cancel finds a session
// even when commands hold all the others; the groups that come to be
// stopped while one line runs go together in the next.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "backend/async_semaphore.h"

namespace quorvane {

class GroupStops {
 public:
  // Runs one stop line for these groups in a session; true when it ran to
  // its end, false when no session could be had for it.
  using RunLine = std::function<asio::awaitable<bool>(std::vector<int>)>;

  GroupStops() = default;
  GroupStops(const GroupStops&) = delete;
  GroupStops& operator=(const GroupStops&) = delete;

  // Stops remote process group `pgid`: completes once a stop line naming it
  // (alone, or with groups that waited with it) has ended, with what
  // `run_line` said of that line. Any executor, any thread.
  asio::awaitable<bool> stop(int pgid, const RunLine& run_line);

 private:
  AsyncSemaphore slot_{1};  // one stop line at a time
  std::mutex mutex_;
  std::vector<int> waiting_;     // groups no line has named yet
  std::map<int, bool> stopped_;  // groups a line named, until their callers look
};

}  // namespace quorvane
