// Sysctl and AsyncSysctl: one kernel parameter, read with `sysctl -n`.
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_sysctl_classes;

namespace {

struct SysctlProbe {
  HostPtr host;
  std::string key;
};

Op<CommandOutput> read_key(const SysctlProbe& s) {
  return run_words(s.host, "sysctl", with_operand(s.key, "-n"));
}

// Always text: "1", or "4096\t131072\t6291456" with its inner blanks.
Op<std::string> value_impl(SysctlProbe s) {
  QV_TRY(output, co_await read_key(s));
  if (output->exit_code() != 0) {
    co_return output->explain(BackendError::command(
        "sysctl failed for '" + s.key + "': " + decode_utf8_lossy(output->stderr_bytes())));
  }
  co_return std::string(output->stdout());
}

Op<bool> exists_impl(SysctlProbe s) {
  QV_TRY(output, co_await read_key(s));
  co_return output->exit_code() == 0;
}

using SysctlMethods = MethodTable<
    Method<value_impl, "value",
           "The value as text, inner blanks kept ('1', '4096\\t131072\\t6291456'); a key\n"
           "that cannot be read raises OSError: `sysctl -n KEY`.">,
    Method<exists_impl, "exists", "Whether the key can be read: `sysctl -n KEY`.">>;

using SysctlFactory =
    Factory<g_sysctl_classes, probe_state<SysctlProbe, std::string>, "sysctl",
            "A probe of the kernel parameter `key` ('net.ipv4.ip_forward'); making it runs\n"
            "nothing.",
            "key">;

}  // namespace

bool create_sysctl_classes() {
  return make_class_pair<SysctlProbe, SysctlMethods>(
      g_sysctl_classes, "_quorvane.Sysctl", "_quorvane.AsyncSysctl",
      field_repr<SysctlProbe, &SysctlProbe::key>,
      "One kernel parameter, read with `sysctl -n KEY`. Made by `host.sysctl(key)`.");
}

PyMethodDef sysctl_factory(Face face) { return SysctlFactory::def(face); }

}  // namespace quorvane
