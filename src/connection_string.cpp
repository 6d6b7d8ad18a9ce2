// Connection strings are read from the right: the last "@" ends the user, the
// last ":" after it starts the port, so users may hold "@" and ":" and a bare
// IPv6 address loses its last group to the port ("ssh://fe80::1"). Container
// strings are stricter: their pieces become arguments of the engine's command
// line, so nothing in them may look like an option or hold a control
// character, and a user or group given as a number must be an id a process
// can have (4294967295 is (uid_t)-1, which setresuid reads as "unchanged").
#include "connection_string.h"

#include "user_id.h"

namespace quorvane {
namespace {

// "+"? digits, value at most 65535, leading zeros allowed.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// A container name or user that the engine reads as one plain argument.
std::optional<std::string> bad_word(std::string_view word, const char* what) {
  if (word.empty()) return std::string("empty ") + what;
  if (word.front() == '-') return std::string(what) + " starts with '-': " + std::string(word);
  for (char c : word) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::string(what) + " holds a control character";
    }
  }
  return std::nullopt;
}

// The ids of "user[:group]": numbers must name real ids, and the group, like
// the user, may not look like an option.
std::optional<std::string> bad_ids(std::string_view user) {
  size_t colon = user.find(':');
  std::string_view name = user.substr(0, colon);
  if (is_id_text(name) && !parse_id(name)) return "user id out of range: " + std::string(name);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view group = user.substr(colon + 1);
  if (group.starts_with('-')) return "group starts with '-': " + std::string(group);
  if (is_id_text(group) && !parse_id(group)) return "group id out of range: " + std::string(group);
  return std::nullopt;
}

// "[user@]name[?exec=mode]": the last "@" ends the user, the first "?"
// starts the one option.
std::variant<Target, std::string> parse_container(ContainerTarget::Engine engine,
                                                  std::string_view rest) {
  ContainerTarget target{engine, {}, std::nullopt};
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    std::string_view option = rest.substr(question + 1);
    rest = rest.substr(0, question);
    if (option == "exec=auto") {
      target.exec = ContainerTarget::Exec::Auto;
    } else if (option == "exec=engine") {
      target.exec = ContainerTarget::Exec::Engine;
    } else if (option == "exec=namespaces") {
      target.exec = ContainerTarget::Exec::Namespaces;
    } else {
      return "unknown option: " + std::string(option);
    }
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    if (auto reason = bad_word(user, "user")) return *reason;
    if (auto reason = bad_ids(user)) return *reason;
    target.user = std::string(user);
    rest.remove_prefix(at + 1);
  }
  if (auto reason = bad_word(rest, "container name")) return *reason;
  target.name = std::string(rest);
  return Target{std::move(target)};
}

}  // namespace

const char* engine_name(ContainerTarget::Engine engine) {
  return engine == ContainerTarget::Engine::Podman ? "podman" : "docker";
}

std::variant<Target, std::string> parse_connection_string(std::string_view text) {
  if (text.empty() || text == "local://") return Target{LocalTarget{}};
  for (auto engine : {ContainerTarget::Engine::Podman, ContainerTarget::Engine::Docker}) {
    std::string scheme = std::string(engine_name(engine)) + "://";
    if (text.starts_with(scheme)) return parse_container(engine, text.substr(scheme.size()));
  }

  constexpr std::string_view kSsh = "ssh://";
  if (!text.starts_with(kSsh)) {
    return "unknown scheme in connection string: " + std::string(text);
  }
  std::string_view rest = text.substr(kSsh.size());

  SshTarget target;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    target.user = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    std::string_view port_text = rest.substr(colon + 1);
    target.port = parse_port(port_text);
    if (!target.port) return "invalid port: " + std::string(port_text);
  }
  if (host.empty()) return std::string("empty hostname");
  // ssh would read such a word as one of its options ("-V", "-oProxyCommand=…").
  if (host.front() == '-') return "hostname starts with '-': " + std::string(host);
  target.host = std::string(host);
  return Target{std::move(target)};
}

}  // namespace quorvane
