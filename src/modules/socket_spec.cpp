// `ss -lnH -t` prints "LISTEN 0 128 0.0.0.0:22 0.0.0.0:*": the local address
// is one field, with IPv6 addresses in brackets ("[::1]:631").
#include "modules/socket_spec.h"

#include "modules/common.h"
#include "parse.h"

namespace quorvane {
namespace {

BackendError spec_error(std::string message) { return BackendError::command(std::move(message)); }

}  // namespace

const char* SocketSpec::protocol() const {
  switch (kind) {
    case Kind::Tcp:
      return "tcp";
    case Kind::Udp:
      return "udp";
    case Kind::Unix:
      break;
  }
  return "unix";
}

std::string SocketSpec::needle() const {
  if (kind == Kind::Unix) return address;
  return address + ":" + std::to_string(port);
}

Result<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text,
                                                         std::string_view protocol) {
  const std::string proto(protocol);
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return spec_error("missing port in " + proto + " spec: " + std::string(text));
  }
  std::string_view address = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  auto port = parse_integer<uint64_t>(port_text, "port");
  if (!port.ok() || port.value() > 65535 || port_text.starts_with('-')) {
    return spec_error("invalid port in " + proto + " spec: " + std::string(port_text));
  }
  if (address.empty())
    return spec_error("empty address in " + proto + " spec: " + std::string(text));
  return std::pair{std::string(address), static_cast<uint16_t>(port.value())};
}

Result<SocketSpec> parse_socket_spec(std::string_view spec) {
  const std::pair<std::string_view, SocketSpec::Kind> schemes[] = {
      {"tcp://", SocketSpec::Kind::Tcp}, {"udp://", SocketSpec::Kind::Udp}};
  for (const auto& [scheme, kind] : schemes) {
    if (!spec.starts_with(scheme)) continue;
    const std::string_view protocol = scheme.substr(0, 3);
    QV_TRY_VALUE(host_port, parse_host_port(spec.substr(scheme.size()), protocol));
    return SocketSpec{kind, std::move(host_port.first), host_port.second};
  }
  if (spec.starts_with("unix://")) {
    if (spec.size() == 7) return spec_error("empty unix socket path");
    return SocketSpec{SocketSpec::Kind::Unix, std::string(spec.substr(7))};
  }
  return spec_error("unknown socket scheme in: " + std::string(spec));
}

bool lists_socket(std::string_view trimmed_output, std::string_view needle) {
  for (std::string_view line : split_lines(trimmed_output)) {
    for (std::string_view field : split_unicode_whitespace(line)) {
      if (field == needle) return true;
    }
  }
  return false;
}

}  // namespace quorvane
