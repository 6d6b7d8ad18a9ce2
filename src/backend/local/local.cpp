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

// A method leads a group of its own: the wrapper's watcher stops the
// program's group, which must never be ours.
Op<RawOutput> run_local(SpawnSpec spec, const MethodTalk* talk) {
  std::unique_ptr<MethodInput> input;
  if (talk) {
    if (int error = MethodInput::open(*talk, input)) {
      co_return BackendError::command(os_error_text(error));
    }
    give_input(spec, input.get());
    spec.own_group = true;
  }
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure) co_return BackendError::command(os_error_text(outcome.failure->error));
  co_return std::move(outcome.output);
}

}  // namespace

Op<RawOutput> LocalBackend::execute(const std::string& program, std::span<const std::string> args,
                                    const MethodTalk* talk) {
  return run_local(local_spec(program, args), talk);
}

Op<RawOutput> LocalBackend::execute_within(const std::string& program,
                                           std::span<const std::string> args,
                                           const MethodTalk* talk,
                                           std::chrono::duration<double> limit) {
  SpawnSpec spec = local_spec(program, args);
  spec.own_group = true;
  spec.abandon = SpawnSpec::Abandon::KillGroup;
  return within(run_local(std::move(spec), talk), limit);
}

}  // namespace quorvane
