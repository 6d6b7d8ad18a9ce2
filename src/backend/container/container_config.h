// What the engine's inspect output and the container's own user database say
// about how a command must run inside a container. Pure; no I/O.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane {

struct ResourceLimit {
  int resource;  // RLIMIT_*
  uint64_t soft;
  uint64_t hard;
};

struct ContainerConfig {
  bool running = false;
  std::string status;  // the engine's word for its state ("running", "exited", ...)
  std::string id;      // the engine's full id of the container (64 hex digits)
  pid_t pid = 0;       // its first process, in our PID namespace; 0: unknown
  std::vector<std::string> env;
  std::string user;  // as configured; empty: root
  std::string working_dir;
  // Absent when the engine does not report them; then nothing but the
  // engine knows what the container's processes may do.
  std::optional<std::vector<int>> effective_caps;
  std::optional<std::vector<int>> bounding_caps;
  std::vector<ResourceLimit> limits;
  // Why a command could not be started here without the engine, when the
  // inspect output alone tells (an unknown capability or limit name).
  std::string unenterable;
};

// The first object of `podman inspect` / `docker inspect` output (a JSON
// array). On failure, the reason.
std::variant<ContainerConfig, std::string> parse_inspect(std::string_view json);

// The identity a command runs as: uid, gid, supplementary groups, home.
struct ExecUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home = "/";
};

// Resolves "user[:group]" (names or numbers; empty: root) the way the engine
// does against the container's /etc/passwd and /etc/group texts: a known user
// brings its group, home and the groups listing it as a member; a number
// nobody has gets group 0 and home "/"; an explicit group replaces both
// groups. Lines whose id fields are not numbers are passed over. On failure,
// the reason: an unknown name, or an id that is no id (4294967295 and
// above), in the spec or on a line it needs.
std::variant<ExecUser, std::string> resolve_exec_user(std::string_view spec,
                                                      std::string_view passwd,
                                                      std::string_view group);

// 64 lower-case hexadecimal digits: a container's full id, as both engines
// write it.
bool is_container_id(std::string_view id);

// Whether /proc/PID/cgroup, as read from the host, puts the process in the
// container `id` (its full 64-digit id): a path component that is the id,
// bare or as libpod-ID or docker-ID, with or without ".scope":
//   0::/libpod_parent/libpod-ID                (podman, cgroupfs)
//   0::/machine.slice/libpod-ID.scope/container (podman, systemd)
//   12:pids:/docker/ID, 0::/system.slice/docker-ID.scope (docker)
// The engine's monitor ("libpod-conmon-ID.scope") is not the container.
bool cgroup_names_container(std::string_view proc_cgroup, std::string_view id);

// The environment a command starts with: the configured one without
// HOSTNAME, its HOME set to the user's.
std::vector<std::string> exec_environment(const std::vector<std::string>& configured,
                                          const std::string& home);

}  // namespace quorvane
