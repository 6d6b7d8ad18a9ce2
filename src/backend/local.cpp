// Local commands inherit our environment, working directory and standard
// input; a failure to start or follow them is the C library's error text.
#include "backend/local.h"

#include "backend/child.h"

namespace quorvane {

Op<RawOutput> LocalBackend::execute(const std::string& program, std::span<const std::string> args) {
  SpawnSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure) co_return BackendError::command(os_error_text(outcome.failure->error));
  co_return std::move(outcome.output);
}

}  // namespace quorvane
