// Inspect output through nlohmann's parser; passwd and group texts by their
// colon-separated fields.
#include "backend/container_config.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace quorvane {
namespace {

using json = nlohmann::json;

constexpr const char* kCapabilities[] = {
    "CHOWN",
    "DAC_OVERRIDE",
    "DAC_READ_SEARCH",
    "FOWNER",
    "FSETID",
    "KILL",
    "SETGID",
    "SETUID",
    "SETPCAP",
    "LINUX_IMMUTABLE",
    "NET_BIND_SERVICE",
    "NET_BROADCAST",
    "NET_ADMIN",
    "NET_RAW",
    "IPC_LOCK",
    "IPC_OWNER",
    "SYS_MODULE",
    "SYS_RAWIO",
    "SYS_CHROOT",
    "SYS_PTRACE",
    "SYS_PACCT",
    "SYS_ADMIN",
    "SYS_BOOT",
    "SYS_NICE",
    "SYS_RESOURCE",
    "SYS_TIME",
    "SYS_TTY_CONFIG",
    "MKNOD",
    "LEASE",
    "AUDIT_WRITE",
    "AUDIT_CONTROL",
    "SETFCAP",
    "MAC_OVERRIDE",
    "MAC_ADMIN",
    "SYSLOG",
    "WAKE_ALARM",
    "BLOCK_SUSPEND",
    "AUDIT_READ",
    "PERFMON",
    "BPF",
    "CHECKPOINT_RESTORE",
};

struct LimitName {
  const char* name;
  int resource;
};
constexpr LimitName kLimits[] = {
    {"CPU", RLIMIT_CPU},           {"FSIZE", RLIMIT_FSIZE},
    {"DATA", RLIMIT_DATA},         {"STACK", RLIMIT_STACK},
    {"CORE", RLIMIT_CORE},         {"RSS", RLIMIT_RSS},
    {"NPROC", RLIMIT_NPROC},       {"NOFILE", RLIMIT_NOFILE},
    {"MEMLOCK", RLIMIT_MEMLOCK},   {"AS", RLIMIT_AS},
    {"LOCKS", RLIMIT_LOCKS},       {"SIGPENDING", RLIMIT_SIGPENDING},
    {"MSGQUEUE", RLIMIT_MSGQUEUE}, {"NICE", RLIMIT_NICE},
    {"RTPRIO", RLIMIT_RTPRIO},     {"RTTIME", RLIMIT_RTTIME},
};

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// "CAP_NET_RAW" (podman) or "NET_RAW" (docker), any case.
std::optional<int> capability_number(std::string_view name) {
  std::string word = upper(name);
  if (word.starts_with("CAP_")) word.erase(0, 4);
  for (size_t i = 0; i < std::size(kCapabilities); ++i) {
    if (word == kCapabilities[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

// "RLIMIT_NOFILE" (podman) or "nofile" (docker).
std::optional<int> limit_resource(std::string_view name) {
  std::string word = upper(name);
  if (word.starts_with("RLIMIT_")) word.erase(0, 7);
  for (const auto& limit : kLimits) {
    if (word == limit.name) return limit.resource;
  }
  return std::nullopt;
}

std::optional<std::vector<int>> capabilities(const json& object, const char* key,
                                             std::string& unenterable) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  std::vector<int> numbers;
  for (const auto& name : *it) {
    auto number = capability_number(name.get<std::string>());
    if (!number) {
      unenterable = "unknown capability " + name.get<std::string>();
      continue;
    }
    numbers.push_back(*number);
  }
  return numbers;
}

// The engine writes unlimited as -1 or as the largest unsigned value.
uint64_t limit_value(const json& value) {
  if (value.is_number_integer() && value.get<int64_t>() < 0) return RLIM_INFINITY;
  return value.get<uint64_t>();
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t colon = line.find(':');
    out.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    line.remove_prefix(colon + 1);
  }
}

template <class F>
void for_each_entry(std::string_view text, F&& visit) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (visit(fields(line))) return;
  }
}

std::optional<uint32_t> number(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct PasswdEntry {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::string home;
};

std::optional<PasswdEntry> find_user(std::string_view passwd, std::string_view name,
                                     std::optional<uint32_t> uid) {
  std::optional<PasswdEntry> found;
  for_each_entry(passwd, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 7) return false;
    auto entry_uid = number(f[2]);
    auto entry_gid = number(f[3]);
    if (!entry_uid || !entry_gid) return false;
    if (uid ? *entry_uid != *uid : f[0] != name) return false;
    found = PasswdEntry{std::string(f[0]), *entry_uid, *entry_gid, std::string(f[5])};
    return true;
  });
  return found;
}

std::optional<gid_t> find_group(std::string_view group, std::string_view name) {
  if (auto gid = number(name)) return *gid;
  std::optional<gid_t> found;
  for_each_entry(group, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4 || f[0] != name) return false;
    found = number(f[2]);
    return found.has_value();
  });
  return found;
}

std::vector<gid_t> member_groups(std::string_view group, std::string_view user) {
  std::vector<gid_t> gids;
  for_each_entry(group, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4) return false;
    auto gid = number(f[2]);
    std::string_view members = f[3];
    while (gid && !members.empty()) {
      size_t comma = members.find(',');
      if (members.substr(0, comma) == user) {
        if (std::find(gids.begin(), gids.end(), *gid) == gids.end()) gids.push_back(*gid);
        break;
      }
      members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
    }
    return false;
  });
  return gids;
}

}  // namespace

std::variant<ContainerConfig, std::string> parse_inspect(std::string_view text) {
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::string("the inspect output is not JSON");
  if (document.is_array()) {
    if (document.empty()) return std::string("the inspect output names no container");
    document = document[0];
  }
  if (!document.is_object()) return std::string("the inspect output is not an object");
  try {
    ContainerConfig config;
    const json& state = document.at("State");
    config.running = state.value("Running", false);
    config.status = state.value("Status", "");
    config.pid = state.value("Pid", 0);
    const json& settings = document.at("Config");
    if (auto env = settings.find("Env"); env != settings.end() && !env->is_null()) {
      config.env = env->get<std::vector<std::string>>();
    }
    config.user = settings.value("User", "");
    config.working_dir = settings.value("WorkingDir", "");
    config.effective_caps = capabilities(document, "EffectiveCaps", config.unenterable);
    config.bounding_caps = capabilities(document, "BoundingCaps", config.unenterable);
    if (auto host = document.find("HostConfig"); host != document.end() && host->is_object()) {
      if (auto limits = host->find("Ulimits"); limits != host->end() && limits->is_array()) {
        for (const auto& limit : *limits) {
          std::string name = limit.at("Name").get<std::string>();
          auto resource = limit_resource(name);
          if (!resource) {
            config.unenterable = "unknown resource limit " + name;
            continue;
          }
          config.limits.push_back(
              {*resource, limit_value(limit.at("Soft")), limit_value(limit.at("Hard"))});
        }
      }
    }
    return config;
  } catch (const json::exception& e) {
    return std::string("unexpected inspect output: ") + e.what();
  }
}

std::optional<ExecUser> resolve_exec_user(std::string_view spec, std::string_view passwd,
                                          std::string_view group) {
  std::string_view user_part = spec.substr(0, spec.find(':'));
  std::optional<std::string_view> group_part;
  if (auto colon = spec.find(':'); colon != std::string_view::npos) {
    group_part = spec.substr(colon + 1);
  }
  if (user_part.empty()) user_part = "0";

  ExecUser user;
  std::optional<uint32_t> uid = number(user_part);
  std::optional<PasswdEntry> entry = find_user(passwd, user_part, uid);
  if (entry) {
    user.uid = entry->uid;
    user.gid = entry->gid;
    user.home = entry->home;
  } else if (uid) {
    user.uid = *uid;
  } else {
    return std::nullopt;
  }
  if (group_part) {
    auto gid = find_group(group, *group_part);
    if (!gid) return std::nullopt;
    user.gid = *gid;
  } else if (entry) {
    user.groups = member_groups(group, entry->name);
  }
  return user;
}

std::vector<std::string> exec_environment(const std::vector<std::string>& configured,
                                          const std::string& home) {
  std::vector<std::string> env;
  bool has_home = false;
  for (const auto& entry : configured) {
    if (entry.starts_with("HOSTNAME=")) continue;
    if (entry.starts_with("HOME=")) {
      env.push_back("HOME=" + home);
      has_home = true;
    } else {
      env.push_back(entry);
    }
  }
  if (!has_home) env.push_back("HOME=" + home);
  return env;
}

}  // namespace quorvane
