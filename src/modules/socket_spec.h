// Socket address strings ("tcp://127.0.0.1:22", "udp://[::1]:53",
// "unix:///run/x.sock") and the listening test on `ss -lnH` output. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "backend/backend.h"

namespace quorvane {

struct SocketSpec {
  enum class Kind { Tcp, Udp, Unix };
  Kind kind;
  std::string address;  // the path for Unix
  uint16_t port = 0;    // unused for Unix

  const char* protocol() const;
  // The text `ss` shows for the socket: "address:port", or the path.
  std::string needle() const;
};

Result<SocketSpec> parse_socket_spec(std::string_view spec);

// Splits "address:port" at the last colon; `protocol` names the kind in
// messages.
Result<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text,
                                                         std::string_view protocol);

// Whether some line of `ss` output has `needle` as one whole field; a port or
// path that merely contains the needle's text is another socket.
bool lists_socket(std::string_view trimmed_output, std::string_view needle);

}  // namespace quorvane
