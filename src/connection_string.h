// The connection-string grammar: "" or "local://" for this machine,
// "ssh://[user@]host[:port]" for a remote one. Pure; no I/O.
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

using Target = std::variant<LocalTarget, SshTarget>;

// On failure returns the reason without the "bad URI: " prefix.
std::variant<Target, std::string> parse_connection_string(std::string_view text);

}  // namespace quorvane
