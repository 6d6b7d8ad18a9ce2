// Connection strings: a parse takes the text apart into pieces that put it
// back together, the port is the number its text reads, and writing a parsed
// target back down parses to the same target.
#include <algorithm>
#include <string>
#include <variant>

#include "connection_string.h"
#include "fuzz_support.h"

namespace {

using quorvane::SshTarget;

// "+"? digits, at most 65535, leading zeros allowed.
std::optional<uint16_t> reference_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  if (text.size() > 5) return std::nullopt;
  const unsigned long value = text.empty() ? 0 : std::stoul(std::string(text));
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Why the text is refused, if it is: checked right to left as the grammar
// reads, the port before the host.
std::optional<std::string> expected_failure(std::string_view text) {
  if (text.empty() || text == "local://") return std::nullopt;
  if (!text.starts_with("ssh://")) {
    return "unknown scheme in connection string: " + std::string(text);
  }
  std::string_view rest = text.substr(6);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    if (!reference_port(rest.substr(colon + 1))) {
      return "invalid port: " + std::string(rest.substr(colon + 1));
    }
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return "empty hostname";
  return std::nullopt;
}

std::string written(const SshTarget& target) {
  std::string text = "ssh://";
  if (target.user) text += *target.user + "@";
  text += target.host;
  if (target.port) text += ":" + std::to_string(*target.port);
  return text;
}

bool same(const SshTarget& a, const SshTarget& b) {
  return a.host == b.host && a.user == b.user && a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto parsed = quorvane::parse_connection_string(text);

  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    FUZZ_CHECK(expected_failure(text) == *reason);
    return 0;
  }
  FUZZ_CHECK(!expected_failure(text));

  const auto& target = std::get<quorvane::Target>(parsed);
  if (std::holds_alternative<quorvane::LocalTarget>(target)) {
    FUZZ_CHECK(text.empty() || text == "local://");
    return 0;
  }
  const auto& ssh = std::get<SshTarget>(target);
  FUZZ_CHECK(text.starts_with("ssh://"));
  FUZZ_CHECK(!ssh.host.empty());
  FUZZ_CHECK(ssh.host.find('@') == std::string::npos);

  // The text is "ssh://" [user "@"] host [":" port-text], and the last "@"
  // ends the user.
  std::string_view rest = text.substr(6);
  if (ssh.user) {
    FUZZ_CHECK(rest.starts_with(*ssh.user + "@"));
    rest.remove_prefix(ssh.user->size() + 1);
  }
  FUZZ_CHECK(rest.find('@') == std::string_view::npos);
  FUZZ_CHECK(rest.starts_with(ssh.host));
  rest.remove_prefix(ssh.host.size());
  if (ssh.port) {
    FUZZ_CHECK(rest.starts_with(':'));
    FUZZ_CHECK(reference_port(rest.substr(1)) == ssh.port);
  } else {
    FUZZ_CHECK(rest.empty());
    FUZZ_CHECK(ssh.host.find(':') == std::string::npos);
  }

  const std::string again = written(ssh);
  const auto reparsed = quorvane::parse_connection_string(again);
  FUZZ_CHECK(std::holds_alternative<quorvane::Target>(reparsed));
  const auto& retarget = std::get<quorvane::Target>(reparsed);
  FUZZ_CHECK(std::holds_alternative<SshTarget>(retarget));
  FUZZ_CHECK(same(std::get<SshTarget>(retarget), ssh));
  return 0;
}
