// Socket address strings and the listening test on `ss` output. The first
// byte picks the function: '0' parse_socket_spec, '1' parse_host_port, '2'
// lists_socket (the needle on the first line, the output after it).
#include <string>

#include "fuzz_support.h"
#include "modules/socket_spec.h"
#include "parse.h"

namespace {

using quorvane::SocketSpec;

// Only text that fuzz::reference_integer reads as a base-10 integer counts, and only up to 65535,
// so "65536" gives no port.
std::optional<uint16_t> reference_port(std::string_view text) {
  const auto answer = fuzz::reference_integer<uint64_t>(text, 10);
  if (!answer.value || *answer.value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*answer.value);
}

// The message of a refused "address:port", or nothing.
std::optional<std::string> host_port_failure(std::string_view text, const std::string& protocol) {
  // The last colon splits address from port, so "[::1]:80" gives port "80" and an address that
  // still holds colons.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return "missing port in " + protocol + " spec: " + std::string(text);
  }
  // The order of checks sets the message: a missing colon comes first, then a bad port, and an
  // empty address only last, so ":x" reports the invalid port "x".
  if (!reference_port(text.substr(colon + 1))) {
    return "invalid port in " + protocol + " spec: " + std::string(text.substr(colon + 1));
  }
  if (colon == 0) return "empty address in " + protocol + " spec: " + std::string(text);
  return std::nullopt;
}

void check_host_port(std::string_view text) {
  const auto parsed = quorvane::parse_host_port(text, "tcp");
  const auto failure = host_port_failure(text, "tcp");
  // A refused text must give exactly the reference's message, and an accepted one must have no
  // reference failure.
  if (!parsed.ok()) {
    FUZZ_CHECK(failure == parsed.error().message);
    return;
  }
  FUZZ_CHECK(!failure);
  const auto& [address, port] = parsed.value();
  FUZZ_CHECK(!address.empty());
  // This check, together with the next one (no colon in the port text), pins the split to the last
  // colon.
  FUZZ_CHECK(text.starts_with(address + ":"));
  const std::string_view port_text = text.substr(address.size() + 1);
  FUZZ_CHECK(port_text.find(':') == std::string_view::npos);
  FUZZ_CHECK(reference_port(port_text) == port);
}

void check_socket_spec(std::string_view text) {
  const auto parsed = quorvane::parse_socket_spec(text);
  // Both inet schemes are six bytes long, so substr(6) is the host:port part and substr(0, 3) is
  // "tcp" or "udp" for the expected message.
  const bool inet = text.starts_with("tcp://") || text.starts_with("udp://");
  if (!parsed.ok()) {
    const std::string& message = parsed.error().message;
    if (inet) {
      FUZZ_CHECK(host_port_failure(text.substr(6), std::string(text.substr(0, 3))) == message);
    } else if (text == "unix://") {
      FUZZ_CHECK(message == "empty unix socket path");
    } else {
      FUZZ_CHECK(!text.starts_with("unix://"));
      FUZZ_CHECK(message == "unknown socket scheme in: " + std::string(text));
    }
    return;
  }
  const SocketSpec& spec = parsed.value();
  const std::string scheme = std::string(spec.protocol()) + "://";
  FUZZ_CHECK(text.starts_with(scheme));
  if (spec.kind == SocketSpec::Kind::Unix) {
    FUZZ_CHECK(!spec.address.empty() && text.substr(scheme.size()) == spec.address);
    FUZZ_CHECK(spec.needle() == spec.address);
  } else {
    // Only whether a failure exists matters here, so the protocol name passed is irrelevant.
    FUZZ_CHECK(inet && !host_port_failure(text.substr(6), "tcp"));
    const std::string_view host_port = text.substr(scheme.size());
    FUZZ_CHECK(!spec.address.empty() && host_port.starts_with(spec.address + ":"));
    FUZZ_CHECK(reference_port(host_port.substr(spec.address.size() + 1)) == spec.port);
    FUZZ_CHECK(spec.needle() == spec.address + ":" + std::to_string(spec.port));
  }
  // The needle, written as a spec again, names the same socket.
  const auto again = quorvane::parse_socket_spec(scheme + spec.needle());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().kind == spec.kind && again.value().address == spec.address &&
             again.value().port == spec.port);
}

void check_lists_socket(std::string_view input) {
  const std::string needle = quorvane::decode_utf8_lossy(fuzz::take_line(input));
  const std::string output = quorvane::decode_utf8_lossy(input);
  const std::string_view trimmed = fuzz::trim(output);
  // A socket counts as listed only when some whole word of the trimmed, decoded output equals the
  // needle; a needle inside a longer word does not count.
  bool listed = false;
  for (std::string_view line : fuzz::lines(trimmed)) {
    for (std::string_view field : fuzz::words(line)) listed = listed || field == needle;
  }
  FUZZ_CHECK(quorvane::lists_socket(trimmed, needle) == listed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  // The first byte, taken off by take_choice, picks one of three checks, and the rest of the input
  // goes to that check.
  switch (fuzz::take_choice(input, 3)) {
    case 0:
      check_socket_spec(input);
      break;
    case 1:
      check_host_port(input);
      break;
    default:
      check_lists_socket(input);
      break;
  }
  return 0;
}
