// Service and AsyncService: one systemd unit, asked about through `systemctl`,
// `systemd-analyze verify` and the unit link NixOS puts in /etc/systemd/system.
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_service_classes;

namespace {

struct ServiceProbe {
  HostPtr host;
  std::string name;  // as given: with or without a unit suffix
};

Op<bool> is_running_impl(ServiceProbe s) {
  return exit_ok(s.host, "systemctl", with_operand(s.name, "is-active"));
}

// NixOS links each unit it manages into /etc/systemd/system from the store.
// The suffix is appended whatever the name carries.
Op<std::optional<std::string>> store_path_impl(ServiceProbe s) {
  QV_TRY(output,
         co_await run_tool(s.host, "readlink", "-f", "/etc/systemd/system/" + s.name + ".service"));
  if (output->exit_code() != 0 || !in_nix_store(output->stdout())) co_return std::nullopt;
  co_return std::string(output->stdout());
}

Op<bool> is_managed_impl(ServiceProbe s) {
  QV_TRY(resolved, co_await store_path_impl(std::move(s)));
  co_return resolved->has_value();
}

// The name goes before the options, as users write it, unless it starts with
// a dash: then it goes last, behind "--".
Op<std::string> enablement_status_impl(ServiceProbe s) {
  if (s.name.starts_with('-')) {
    return trimmed_stdout(s.host, "systemctl",
                          with_operand(s.name, "show", "-p", "UnitFileState", "--value"));
  }
  return trimmed_stdout(s.host, "systemctl", {"show", s.name, "-p", "UnitFileState", "--value"});
}

// The unit a name stands for: a name without any dot is taken for a service.
std::string unit_of(const std::string& name) {
  return name.find('.') == std::string::npos ? name + ".service" : name;
}

// `systemctl list-unit-files --no-pager` prints a header, one unit a line and
// a footer:
//   UNIT FILE                 STATE    PRESET
//   sshd.service              enabled  enabled
//   sshd@.service             static   -
//
//   2 unit files listed.
// Only a whole unit name counts: "ssh" must not find sshd.service.
bool lists_unit(std::string_view listing, const std::string& name) {
  std::string unit = unit_of(name);
  for (std::string_view line : split_lines(listing)) {
    std::vector<std::string_view> fields = split_unicode_whitespace(line);
    if (!fields.empty() && (fields.front() == name || fields.front() == unit)) return true;
  }
  return false;
}

Op<bool> exists_impl(ServiceProbe s) {
  QV_TRY(output, co_await run_tool(s.host, "systemctl", "list-unit-files", "--no-pager"));
  co_return lists_unit(output->stdout(), s.name);
}

Op<bool> is_valid_impl(ServiceProbe s) {
  QV_TRY(output,
         co_await run_words(s.host, "systemd-analyze", with_operand(unit_of(s.name), "verify")));
  // `verify` may exit 0 and still warn: any byte on either stream is a finding.
  co_return output->stdout_bytes().empty() && output->stderr_bytes().empty();
}

// `systemctl show` prints "Key=value" lines; a value may hold "=" itself.
Op<std::map<std::string, std::string>> properties_impl(ServiceProbe s) {
  QV_TRY(output, co_await run_words(s.host, "systemctl", with_operand(s.name, "show")));
  co_return output->kv_pairs('=');
}

using ServiceMethods = MethodTable<
    Method<is_running_impl, "is_running",
           "Whether the unit is active: `systemctl is-active NAME`.">,
    Method<is_managed_impl, "is_managed",
           "Whether NixOS manages the unit: its link resolves into the Nix store,\n"
           "`readlink -f /etc/systemd/system/NAME.service`.">,
    Method<enablement_status_impl, "enablement_status",
           "The unit file state, such as 'enabled', 'disabled' or 'static' (str):\n"
           "`systemctl show NAME -p UnitFileState --value`.">,
    Method<store_path_impl, "store_path",
           "The Nix store path the unit's link resolves to, or None:\n"
           "`readlink -f /etc/systemd/system/NAME.service`.">,
    Method<exists_impl, "exists",
           "Whether a unit file of this name is installed (a name without a dot stands for\n"
           "a service): `systemctl list-unit-files --no-pager`.">,
    Method<is_valid_impl, "is_valid",
           "Whether systemd finds nothing to say about the unit, printing nothing at all:\n"
           "`systemd-analyze verify UNIT`.">,
    Method<properties_impl, "properties",
           "The unit's properties as a dict of str, those with an empty value left out:\n"
           "`systemctl show NAME`.">>;

using ServiceFactory =
    Factory<g_service_classes, probe_state<ServiceProbe, std::string>, "service",
            "A probe of the systemd unit `name` (\"sshd\" or \"sshd.service\"); making it runs\n"
            "nothing.",
            "name">;

}  // namespace

bool create_service_classes() {
  return make_class_pair<ServiceProbe, ServiceMethods>(
      g_service_classes, "_quorvane.Service", "_quorvane.AsyncService",
      field_repr<ServiceProbe, &ServiceProbe::name>,
      "One systemd unit: whether it is installed, valid, running and enabled, its\n"
      "properties, and whether NixOS manages it, asked through `systemctl`,\n"
      "`systemd-analyze verify` and the unit's link in /etc/systemd/system. Made by\n"
      "`host.service(name)`.");
}

PyMethodDef service_factory(Face face) { return ServiceFactory::def(face); }

}  // namespace quorvane
