// The timeout every backend has unless it stops more itself.
#include "backend/deadline.h"

#include <cstdio>

namespace quorvane {

BackendError BackendError::timeout(std::chrono::duration<double> limit) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", limit.count());
  return {Kind::Timeout, std::string("the command timed out after ") + seconds + " s"};
}

Op<RawOutput> Backend::execute_within(const std::string& program, std::span<const std::string> args,
                                      const MethodTalk* talk, std::chrono::duration<double> limit) {
  return within(execute(program, args, talk), limit);
}

}  // namespace quorvane
