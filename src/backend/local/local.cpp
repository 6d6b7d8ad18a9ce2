// Local commands inherit our environment, working directory and standard
// input; a failure to start or follow them is the C library's error text.
#include "backend/local/local.h"

#include "backend/child.h"
#include "backend/deadline.h"

namespace quorvane {

namespace {

SpawnSpec local_spec(const std::string& program, std::span<const std::string> args) {
  SpawnSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

Op<RawOutput> run_local(SpawnSpec spec, std::string_view input) {
  if (int error = give_input(spec, input)) co_return BackendError::command(os_error_text(error));
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure) co_return BackendError::command(os_error_text(outcome.failure->error));
  co_return std::move(outcome.output);
}

}  // namespace

Op<RawOutput> LocalBackend::execute(const std::string& program, std::span<const std::string> args,
                                    std::string_view input) {
  return run_local(local_spec(program, args), input);
}

Op<RawOutput> LocalBackend::execute_within(const std::string& program,
                                           std::span<const std::string> args,
                                           std::string_view input,
                                           std::chrono::duration<double> limit) {
  SpawnSpec spec = local_spec(program, args);
  spec.own_group = true;
  spec.abandon = SpawnSpec::Abandon::KillGroup;
  return within(run_local(std::move(spec), input), limit);
}

}  // namespace quorvane
