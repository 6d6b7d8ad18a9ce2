// Inspect output through nlohmann's parser; passwd and group texts by their
// colon-separated fields.
#include "backend/container/container_config.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "user_id.h"

namespace quorvane {
namespace {

using json = nlohmann::json;

// A capability's number is its position in this table (CHOWN is 0, NET_RAW is 13,
// CHECKPOINT_RESTORE is 40), so entries must stay in the kernel's numbering order; inserting or
// reordering one shifts every number after it.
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

// One row of the limit lookup table: the name as the engine writes it, upper-cased and without the
// RLIMIT_ prefix, paired with the matching setrlimit resource.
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

// Upper-cases byte by byte; the cast to unsigned char keeps toupper from being handed a negative
// value for non-ASCII bytes.
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// "CAP_NET_RAW" (podman) or "NET_RAW" (docker), any case.
std::optional<int> capability_number(std::string_view name) {
  // Example: "cap_net_raw" becomes "CAP_NET_RAW", loses its prefix to "NET_RAW", and the search
  // finds it at index 13.
  std::string word = upper(name);
  if (word.starts_with("CAP_")) word.erase(0, 4);
  // A linear search whose index is the returned number; a name not in the table yields nullopt
  // rather than a guess.
  for (size_t i = 0; i < std::size(kCapabilities); ++i) {
    if (word == kCapabilities[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

// "RLIMIT_NOFILE" (podman) or "nofile" (docker).
std::optional<int> limit_resource(std::string_view name) {
  // Example: docker's "nofile" becomes "NOFILE", podman's "RLIMIT_NOFILE" loses its 7-character
  // prefix; both find RLIMIT_NOFILE.
  std::string word = upper(name);
  if (word.starts_with("RLIMIT_")) word.erase(0, 7);
  for (const auto& limit : kLimits) {
    if (word == limit.name) return limit.resource;
  }
  return std::nullopt;
}

// Absent or null yields nullopt, kept apart from an empty list, which means no capabilities.
// Unknown names are left out but still return a list, and the reason goes into `unenterable`; a
// later unknown overwrites an earlier one. A non-string element throws, which parse_inspect
// catches.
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
  // Any negative integer maps to RLIM_INFINITY; the largest unsigned value passes through
  // unchanged. A non-number throws a type error, caught by parse_inspect.
  if (value.is_number_integer() && value.get<int64_t>() < 0) return RLIM_INFINITY;
  return value.get<uint64_t>();
}

// Splits on every colon and keeps empty fields: "root:x:0:0::/root:/bin/sh" gives 7 fields with
// f[4] empty; a line without a colon gives a single field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t colon = line.find(':');
    out.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    line.remove_prefix(colon + 1);
  }
}

// Visits each non-blank, non-'#' line as colon fields, dropping a trailing '\r'; the visitor
// returns true to stop the walk early.
template <class F>
void for_each_entry(std::string_view text, F&& visit) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline the rest of the text is the last line, so consuming all of it ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (visit(fields(line))) return;
  }
}

// An id field of the user database: an id, digits that name no id (a
// line that must not be used), or no digits at all (a malformed line,
// passed over as the engine passes it over).
enum class IdField { Id, OutOfRange, Malformed };

// `value` is written only for the Id case; callers start their ids at 0 and read them only after
// checking for Id.
IdField id_field(std::string_view text, uint32_t& value) {
  if (!is_id_text(text)) return IdField::Malformed;
  auto id = parse_id(text);
  if (!id) return IdField::OutOfRange;
  value = *id;
  return IdField::Id;
}

struct PasswdEntry {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::string home;
};

// The line of `name`, or of `uid` when the spec was a number. A line whose
// ids are no ids is an error rather than a user: such a uid or gid would
// leave ours in place.
std::optional<PasswdEntry> find_user(std::string_view passwd, std::string_view name,
                                     std::optional<uint32_t> uid, std::string& error) {
  // The first matching line wins. Short lines and lines with a malformed uid or gid are skipped,
  // so a later line can still match.
  std::optional<PasswdEntry> found;
  for_each_entry(passwd, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 7) return false;
    uint32_t entry_uid = 0, entry_gid = 0;
    IdField uid_field = id_field(f[2], entry_uid);
    IdField gid_field = id_field(f[3], entry_gid);
    if (uid_field == IdField::Malformed || gid_field == IdField::Malformed) return false;
    // A numeric spec matches on uid, and a line whose uid is out of range never matches a number;
    // otherwise the name is compared.
    if (uid ? uid_field != IdField::Id || entry_uid != *uid : f[0] != name) return false;
    // Reached only on a matching line; an out-of-range uid or gid there stops the walk with an
    // error instead of yielding a user.
    if (gid_field != IdField::Id || uid_field != IdField::Id) {
      error =
          "user " + std::string(f[0]) + " has an id out of range in the container's /etc/passwd";
      return true;
    }
    // f[5] is the home field; the name is kept because member_groups looks the user up by name.
    found = PasswdEntry{std::string(f[0]), entry_uid, entry_gid, std::string(f[5])};
    return true;
  });
  return found;
}

std::string group_out_of_range(std::string_view name) {
  return "group " + std::string(name) + " has an id out of range in the container's /etc/group";
}

// A malformed gid skips the line so a later line of the same name can match; an out-of-range gid
// stops the walk with an error.
std::optional<gid_t> find_group(std::string_view group, std::string_view name, std::string& error) {
  std::optional<gid_t> found;
  for_each_entry(group, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4 || f[0] != name) return false;
    uint32_t gid = 0;
    switch (id_field(f[2], gid)) {
      case IdField::Malformed:
        return false;
      case IdField::OutOfRange:
        error = group_out_of_range(name);
        return true;
      case IdField::Id:
        found = gid;
        return true;
    }
    return false;
  });
  return found;
}

// Every line is scanned, and the walk stops only on error. Gids are collected in file order
// without duplicates; an out-of-range gid is an error only when that group lists the user.
std::vector<gid_t> member_groups(std::string_view group, std::string_view user,
                                 std::string& error) {
  std::vector<gid_t> gids;
  for_each_entry(group, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4) return false;
    uint32_t gid = 0;
    IdField field = id_field(f[2], gid);
    if (field == IdField::Malformed) return false;
    // Example: for "wheel:x:10:alice,bob" and user "bob", "alice" is passed over, "bob" matches,
    // and 10 is added.
    for (std::string_view members = f[3]; !members.empty();) {
      size_t comma = members.find(',');
      if (members.substr(0, comma) == user) {
        if (field == IdField::OutOfRange) {
          error = group_out_of_range(f[0]);
          return true;
        }
        if (std::find(gids.begin(), gids.end(), gid) == gids.end()) gids.push_back(gid);
        break;
      }
      members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
    }
    return false;
  });
  return gids;
}

// Accepts only lower-case digits; an empty text passes, which is why is_container_id checks the
// length first.
bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::variant<ContainerConfig, std::string> parse_inspect(std::string_view text) {
  // Parsing without exceptions turns bad JSON into a discarded value instead of a throw.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return std::string("the inspect output is not JSON");
  if (document.is_array()) {
    if (document.empty()) return std::string("the inspect output names no container");
    document = document[0];
  }
  if (!document.is_object()) return std::string("the inspect output is not an object");
  try {
    ContainerConfig config;
    // at() throws when State or Config is missing, and value() throws when a key has the wrong
    // type; the catch below turns both into a reason.
    const json& state = document.at("State");
    config.running = state.value("Running", false);
    config.status = state.value("Status", "");
    config.pid = state.value("Pid", 0);
    config.id = document.value("Id", "");
    const json& settings = document.at("Config");
    // A null Env is allowed and leaves the environment empty.
    if (auto env = settings.find("Env"); env != settings.end() && !env->is_null()) {
      config.env = env->get<std::vector<std::string>>();
    }
    config.user = settings.value("User", "");
    config.working_dir = settings.value("WorkingDir", "");
    config.effective_caps = capabilities(document, "EffectiveCaps", config.unenterable);
    config.bounding_caps = capabilities(document, "BoundingCaps", config.unenterable);
    // HostConfig and Ulimits are optional, but each limit entry must carry Name, Soft and Hard or
    // at() throws.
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

std::variant<ExecUser, std::string> resolve_exec_user(std::string_view spec,
                                                      std::string_view passwd,
                                                      std::string_view group) {
  // The spec splits at its first colon: "1000:wheel" gives user "1000" and group "wheel"; "alice"
  // gives no group.
  std::string_view user_part = spec.substr(0, spec.find(':'));
  std::optional<std::string_view> group_part;
  if (auto colon = spec.find(':'); colon != std::string_view::npos) {
    group_part = spec.substr(colon + 1);
  }
  if (user_part.empty()) user_part = "0";

  ExecUser user;
  std::optional<uint32_t> uid = parse_id(user_part);
  // Digits too large for an id fail here, before any passwd lookup.
  if (is_id_text(user_part) && !uid) return "user id out of range: " + std::string(user_part);
  std::string error;
  std::optional<PasswdEntry> entry = find_user(passwd, user_part, uid, error);
  if (!error.empty()) return error;
  if (entry) {
    user.uid = entry->uid;
    user.gid = entry->gid;
    user.home = entry->home;
  } else if (uid) {
    user.uid = *uid;
  } else {
    return "no user " + std::string(user_part) + " in the container";
  }
  if (group_part) {
    // A numeric group is taken as it is, without consulting /etc/group; only a name is looked up.
    std::optional<gid_t> gid = parse_id(*group_part);
    if (is_id_text(*group_part) && !gid) {
      return "group id out of range: " + std::string(*group_part);
    }
    if (!gid) gid = find_group(group, *group_part, error);
    if (!error.empty()) return error;
    if (!gid) return "no group " + std::string(*group_part) + " in the container";
    user.gid = *gid;
  } else if (entry) {
    user.groups = member_groups(group, entry->name, error);
    if (!error.empty()) return error;
  }
  return user;
}

bool is_container_id(std::string_view id) { return id.size() == 64 && is_hex(id); }

bool cgroup_names_container(std::string_view proc_cgroup, std::string_view id) {
  // Rejecting a malformed id first also keeps an empty id from matching the empty component before
  // a leading '/'.
  if (!is_container_id(id)) return false;
  bool named = false;
  for_each_entry(proc_cgroup, [&](const std::vector<std::string_view>& f) {
    // "hierarchy:controllers:path"; the path itself may hold colons.
    if (f.size() < 3) return false;
    // The path may contain colons, so it spans from f[2] to the end of the last field. For
    // "0::/a:b/libpod-ID", the fields "/a" and "b/libpod-ID" rejoin as "/a:b/libpod-ID"; this
    // works because all fields are views into one line.
    std::string_view path(f[2].data(),
                          static_cast<size_t>(f.back().data() + f.back().size() - f[2].data()));
    for (size_t start = 0; start <= path.size();) {
      size_t slash = path.find('/', start);
      std::string_view part = path.substr(start, slash - start);
      // ".scope" is removed before the prefix: "libpod-ID.scope" becomes "ID", while
      // "libpod-conmon-ID.scope" leaves "conmon-ID", which never equals the id.
      if (part.ends_with(".scope")) part.remove_suffix(6);
      for (std::string_view prefix : {"libpod-", "docker-"}) {
        if (part.starts_with(prefix)) part.remove_prefix(prefix.size());
      }
      if (part == id) {
        named = true;
        return true;
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return false;
  });
  return named;
}

// Order is preserved: every HOME entry is replaced where it stands, HOSTNAME entries are dropped,
// and HOME is appended at the end only when the configuration has none.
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
