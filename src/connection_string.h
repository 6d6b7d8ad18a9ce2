// The connection-string grammar: "" or "local://" for this machine,
// "ssh://[user@]host[:port]" for a remote one, and
// "podman://[user@]name[?exec=mode]" or "docker://..." for a running
// container. Pure; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane {

struct LocalTarget {};

struct SshTarget {
  std::string host;
  std::optional<std::string> user;  // present (possibly empty) when an "@" was given
  std::optional<uint16_t> port;
};

struct ContainerTarget {
  enum class Engine { Podman, Docker };
  // How commands reach the container: Auto enters its namespaces directly
  // when that is possible and goes through the engine otherwise; the other
  // two insist on one way.
  enum class Exec { Auto, Engine, Namespaces };

  Engine engine;
  std::string name;
  // "user[:group]" as the engine takes it; never empty when present, and
  // numbers in it are real ids (below 4294967295).
  std::optional<std::string> user;
  Exec exec = Exec::Auto;
};

using Target = std::variant<LocalTarget, SshTarget, ContainerTarget>;

// On failure returns the reason without the "bad URI: " prefix.
std::variant<Target, std::string> parse_connection_string(std::string_view text);

// "podman" or "docker": the engine's command and scheme name.
const char* engine_name(ContainerTarget::Engine engine);

}  // namespace quorvane
