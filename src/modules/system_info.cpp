// SystemInfo and AsyncSystemInfo: the NixOS system the host runs, read from
// /run/current-system and the profiles directory with `cat`, `readlink`, `ls`.
#include <mutex>

#include "modules/common.h"
#include "modules/system_info_parse.h"
#include "probe.h"

namespace quorvane {

ClassPair g_system_info_classes;

namespace {

// The boot facts of one blocking object: its three boot methods share one
// read of boot.json. A failed read stores nothing, so the next call reads
// again; a new object (say, after switching systems) starts empty.
class BootCache {
 public:
  std::optional<BootInfo> get() {
    std::lock_guard lock(mutex_);
    return info_;
  }

  // Concurrent first uses may each fetch; the first to store wins and every
  // caller answers from it.
  BootInfo store(BootInfo fetched) {
    std::lock_guard lock(mutex_);
    if (!info_) info_ = std::move(fetched);
    return *info_;
  }

 private:
  std::mutex mutex_;
  std::optional<BootInfo> info_;
};

struct SystemInfoProbe {
  HostPtr host;
  std::shared_ptr<BootCache> boot_cache;  // null on the awaitable face
};

Op<std::string> nixos_version_impl(SystemInfoProbe s) {
  return trimmed_stdout(s.host, "cat", {"/run/current-system/nixos-version"});
}

// The link's direct target, the store path of the active system.
Op<std::string> system_profile_impl(SystemInfoProbe s) {
  return trimmed_stdout(s.host, "readlink", {"/run/current-system"});
}

Op<int32_t> generation_count_impl(SystemInfoProbe s) {
  QV_TRY(listing, co_await run_tool(s.host, "ls", "-1", "/nix/var/nix/profiles/"));
  co_return count_generation_links(listing->stdout());
}

// One directory per specialisation; none when the directory is missing.
Op<std::vector<std::string>> specialisations_impl(SystemInfoProbe s) {
  QV_TRY(listing, co_await run_tool(s.host, "ls", "-1", "/run/current-system/specialisation/"));
  std::vector<std::string> names;
  for (std::string_view line : split_lines(listing->stdout())) {
    if (!line.empty()) names.emplace_back(line);
  }
  co_return names;
}

Op<BootInfo> boot_info_impl(HostPtr host) {
  QV_TRY(boot_json, co_await run_tool(host, "cat", "/run/current-system/boot.json"));
  co_return read_boot_info(*boot_json);
}

Op<BootInfo> cached_boot_info(SystemInfoProbe s) {
  if (!s.boot_cache) co_return co_await boot_info_impl(s.host);
  if (std::optional<BootInfo> cached = s.boot_cache->get()) co_return std::move(*cached);
  QV_TRY(fetched, co_await boot_info_impl(s.host));
  co_return s.boot_cache->store(std::move(*fetched));
}

template <std::string BootInfo::*Fact>
Op<std::string> boot_fact_impl(SystemInfoProbe s) {
  QV_TRY(boot, co_await cached_boot_info(std::move(s)));
  co_return std::move(boot.value().*Fact);
}

using SystemInfoMethods = MethodTable<
    Method<nixos_version_impl, "nixos_version",
           "The NixOS version of the active system (str):\n"
           "`cat /run/current-system/nixos-version`.">,
    Method<system_profile_impl, "system_profile",
           "The store path of the active system (str): `readlink /run/current-system`.">,
    Method<generation_count_impl, "generation_count",
           "How many system generations (system-N-link) the profiles directory holds (int):\n"
           "`ls -1 /nix/var/nix/profiles/`.">,
    Method<specialisations_impl, "specialisations",
           "The names of the active system's specialisations (list of str, empty when it\n"
           "has none): `ls -1 /run/current-system/specialisation/`.">,
    Method<boot_fact_impl<&BootInfo::kernel_version>, "kernel_version",
           "The kernel version the active system boots (str), from\n"
           "`cat /run/current-system/boot.json`.">,
    Method<boot_fact_impl<&BootInfo::system>, "arch",
           "The system type, such as 'x86_64-linux' (str), from\n"
           "`cat /run/current-system/boot.json`.">,
    Method<boot_fact_impl<&BootInfo::label>, "label",
           "The boot menu label of the active system (str), from\n"
           "`cat /run/current-system/boot.json`.">>;

SystemInfoProbe make_system_info(Face face, const HostPtr& host) {
  return {host, face == Face::Blocking ? std::make_shared<BootCache>() : nullptr};
}

using SystemInfoFactory =
    Factory<g_system_info_classes, make_system_info, "system_info",
            "A probe of the NixOS system the host runs; making it runs nothing.">;

}  // namespace

bool create_system_info_classes() {
  return make_class_pair<SystemInfoProbe, SystemInfoMethods>(
      g_system_info_classes, "_quorvane.SystemInfo", "_quorvane.AsyncSystemInfo", name_repr,
      "The NixOS system the host runs: its version, store path, generations,\n"
      "specialisations and boot facts, read from /run/current-system and\n"
      "/nix/var/nix/profiles with `cat`, `readlink` and `ls`. Made by\n"
      "`host.system_info()`. A blocking object reads boot.json once for its three boot\n"
      "facts; the awaitable one reads it on every call.");
}

PyMethodDef system_info_factory(Face face) { return SystemInfoFactory::def(face); }

}  // namespace quorvane
