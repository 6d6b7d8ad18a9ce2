// Environment and AsyncEnvironment: variables as commands on the host see
// them, through `printenv <name>`.
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_environment_classes;

namespace {

struct EnvironmentProbe {
  HostPtr host;
};

// Only trailing line feeds go: printenv adds one, and a value's own trailing
// blanks or carriage returns are part of it.
Op<std::optional<std::string>> get_impl(EnvironmentProbe e, std::string name) {
  QV_TRY(output, co_await run_words(e.host, "printenv", with_operand(name)));
  if (output->exit_code() != 0) co_return std::nullopt;
  std::string value = decode_utf8_lossy(output->stdout_bytes());
  while (!value.empty() && value.back() == '\n') value.pop_back();
  co_return value;
}

Op<bool> exists_impl(EnvironmentProbe e, std::string name) {
  return exit_ok(e.host, "printenv", with_operand(std::move(name)));
}

using EnvironmentMethods = MethodTable<
    Method<get_impl, "get",
           "The value of the variable `name`, trailing line feeds dropped, or None when it\n"
           "is unset: `printenv NAME`.",
           "name">,
    Method<exists_impl, "exists", "Whether the variable `name` is set: `printenv NAME`.", "name">>;

using EnvironmentFactory =
    Factory<g_environment_classes, probe_state<EnvironmentProbe>, "environment",
            "A probe of the environment commands on the host see; making it runs nothing.">;

}  // namespace

bool create_environment_classes() {
  return make_class_pair<EnvironmentProbe, EnvironmentMethods>(
      g_environment_classes, "_quorvane.Environment", "_quorvane.AsyncEnvironment", name_repr,
      "The environment variables as commands on the host see them, read with\n"
      "`printenv NAME`. Made by `host.environment()`.");
}

PyMethodDef environment_factory(Face face) { return EnvironmentFactory::def(face); }

}  // namespace quorvane
