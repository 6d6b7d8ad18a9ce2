// Connection strings are read from the right: the last "@" ends the user, the
// last ":" after it starts the port, so users may hold "@" and ":" and a bare
// IPv6 address loses its last group to the port ("ssh://fe80::1").
#include "connection_string.h"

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

}  // namespace

std::variant<Target, std::string> parse_connection_string(std::string_view text) {
  if (text.empty() || text == "local://") return Target{LocalTarget{}};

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
  target.host = std::string(host);
  return Target{std::move(target)};
}

}  // namespace quorvane
