// Connection strings: a parse takes the text apart into pieces that put it
// back together, the port is the number its text reads, container names and
// users never look like options nor hold control characters, a container
// user's numbers are ids a process can have, and writing a parsed target
// back down parses to the same target.
#include <algorithm>
#include <string>
#include <variant>

#include "connection_string.h"
#include "fuzz_support.h"

namespace {

using quorvane::ContainerTarget;
using quorvane::SshTarget;

// Either prefix sends the rest of the string to the container rules; the two cannot both match.
constexpr std::string_view kContainerSchemes[] = {"podman://", "docker://"};

// Only bytes below 0x20 and DEL count; bytes of 0x80 and above are not control characters here.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Checks run in order and the first failing one is reported: "-x" as a user gives "user starts
// with '-': -x".
std::optional<std::string> reference_bad_word(std::string_view word, const std::string& what) {
  if (word.empty()) return "empty " + what;
  if (word.front() == '-') return what + " starts with '-': " + std::string(word);
  if (std::any_of(word.begin(), word.end(), is_control)) return what + " holds a control character";
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits whose value, leading zeros aside, is below 2^32 - 1, the id that
// setresuid and setresgid read as "unchanged".
bool real_id(std::string_view digits) {
  // Leading zeros are stripped first, so "00042" counts as 42 and "000" becomes empty, which
  // passes as 0; with at most ten digits stoull cannot overflow, and "4294967294" passes while
  // "4294967295" does not.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  return digits.size() < 10 ||
         (digits.size() == 10 && std::stoull(std::string(digits)) < 4294967295ULL);
}

// "user[:group]": a number must be a real id; the group may not start with '-'.
std::optional<std::string> reference_bad_ids(std::string_view user) {
  // Only the first colon splits, so the group may hold further colons; "u:" has an empty group,
  // which passes.
  const size_t colon = user.find(':');
  const std::string_view name = user.substr(0, colon);
  // A user name that is not all digits is not range-checked.
  if (all_digits(name) && !real_id(name)) return "user id out of range: " + std::string(name);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view group = user.substr(colon + 1);
  if (group.starts_with('-')) return "group starts with '-': " + std::string(group);
  if (all_digits(group) && !real_id(group)) return "group id out of range: " + std::string(group);
  return std::nullopt;
}

// Why a container string (after its scheme) is refused: the option first,
// then the user and its ids, then the name.
std::optional<std::string> expected_container_failure(std::string_view rest) {
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    // The option is everything after the first '?', so "c?exec=auto?x" fails as unknown option
    // "exec=auto?x".
    const std::string_view option = rest.substr(question + 1);
    if (option != "exec=auto" && option != "exec=engine" && option != "exec=namespaces") {
      return "unknown option: " + std::string(option);
    }
    rest = rest.substr(0, question);
  }
  // The last '@' ends the user, so a user may contain '@' while the name cannot.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (auto reason = reference_bad_word(rest.substr(0, at), "user")) return reason;
    if (auto reason = reference_bad_ids(rest.substr(0, at))) return reason;
    rest.remove_prefix(at + 1);
  }
  return reference_bad_word(rest, "container name");
}

// "+"? digits, at most 65535, leading zeros allowed.
std::optional<uint16_t> reference_port(std::string_view text) {
  // "+" alone is refused; "+0080" reads as 80 and "0" as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  // More than five significant digits are refused before stoul runs, so it cannot overflow;
  // "65536" fails the next check.
  if (text.size() > 5) return std::nullopt;
  const unsigned long value = text.empty() ? 0 : std::stoul(std::string(text));
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Why the text is refused, if it is: checked right to left as the grammar
// reads, the port before the host.
std::optional<std::string> expected_failure(std::string_view text) {
  if (text.empty() || text == "local://") return std::nullopt;
  for (std::string_view scheme : kContainerSchemes) {
    if (text.starts_with(scheme)) return expected_container_failure(text.substr(scheme.size()));
  }
  if (!text.starts_with("ssh://")) {
    return "unknown scheme in connection string: " + std::string(text);
  }
  std::string_view rest = text.substr(6);
  // For ssh the user text is never checked; only what follows the last '@' is.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    if (!reference_port(rest.substr(colon + 1))) {
      return "invalid port: " + std::string(rest.substr(colon + 1));
    }
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return "empty hostname";
  if (rest.front() == '-') return "hostname starts with '-': " + std::string(rest);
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

std::string written(const ContainerTarget& target) {
  std::string text = std::string(quorvane::engine_name(target.engine)) + "://";
  if (target.user) text += *target.user + "@";
  text += target.name;
  // Any exec other than Engine or Namespaces is written with no option, so the round trip passes
  // only if a string without an option parses back to that same exec.
  if (target.exec == ContainerTarget::Exec::Engine) text += "?exec=engine";
  if (target.exec == ContainerTarget::Exec::Namespaces) text += "?exec=namespaces";
  return text;
}

bool same(const ContainerTarget& a, const ContainerTarget& b) {
  return a.engine == b.engine && a.name == b.name && a.user == b.user && a.exec == b.exec;
}

void check_container(std::string_view text, const ContainerTarget& container) {
  FUZZ_CHECK(text.starts_with(std::string(quorvane::engine_name(container.engine)) + "://"));
  // The list holds a null entry when there is no user; it is skipped.
  for (const std::string* word : {&container.name, container.user ? &*container.user : nullptr}) {
    if (!word) continue;
    FUZZ_CHECK(!word->empty() && word->front() != '-');
    FUZZ_CHECK(std::none_of(word->begin(), word->end(), is_control));
    FUZZ_CHECK(word->find('?') == std::string::npos);
  }
  FUZZ_CHECK(container.name.find('@') == std::string::npos);
  if (container.user) {
    const std::string& user = *container.user;
    const size_t colon = user.find(':');
    // The part before the first colon and the part after it; with no colon the second is empty,
    // which all_digits rejects, so it passes.
    for (std::string_view part :
         {std::string_view(user).substr(0, colon),
          colon == std::string::npos ? std::string_view()
                                     : std::string_view(user).substr(colon + 1)}) {
      FUZZ_CHECK(!all_digits(part) || real_id(part));
    }
  }
  const auto reparsed = quorvane::parse_connection_string(written(container));
  FUZZ_CHECK(std::holds_alternative<quorvane::Target>(reparsed));
  const auto& retarget = std::get<quorvane::Target>(reparsed);
  FUZZ_CHECK(std::holds_alternative<ContainerTarget>(retarget));
  FUZZ_CHECK(same(std::get<ContainerTarget>(retarget), container));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto parsed = quorvane::parse_connection_string(text);

  if (const auto* reason = std::get_if<std::string>(&parsed)) {
    // A refusal must match the reference reason word for word, so both the order of checks and the
    // message texts matter.
    FUZZ_CHECK(expected_failure(text) == *reason);
    return 0;
  }
  // Any accepted string must be one the reference finds no fault in.
  FUZZ_CHECK(!expected_failure(text));

  const auto& target = std::get<quorvane::Target>(parsed);
  if (std::holds_alternative<quorvane::LocalTarget>(target)) {
    FUZZ_CHECK(text.empty() || text == "local://");
    return 0;
  }
  if (const auto* container = std::get_if<ContainerTarget>(&target)) {
    check_container(text, *container);
    return 0;
  }
  // Local and container targets have returned already, so only an ssh target is left.
  const auto& ssh = std::get<SshTarget>(target);
  FUZZ_CHECK(text.starts_with("ssh://"));
  FUZZ_CHECK(!ssh.host.empty());
  FUZZ_CHECK(ssh.host.find('@') == std::string::npos);

  // The text is "ssh://" [user "@"] host [":" port-text], and the last "@"
  // ends the user.
  std::string_view rest = text.substr(6);
  if (ssh.user) {
    // The user must be the exact text before an '@', and no '@' may follow it, so the parsed user
    // ends at the last '@'.
    FUZZ_CHECK(rest.starts_with(*ssh.user + "@"));
    rest.remove_prefix(ssh.user->size() + 1);
  }
  FUZZ_CHECK(rest.find('@') == std::string_view::npos);
  FUZZ_CHECK(rest.starts_with(ssh.host));
  rest.remove_prefix(ssh.host.size());
  if (ssh.port) {
    FUZZ_CHECK(rest.starts_with(':'));
    // The port text must read as the same number under the reference rules, e.g. ":0080" for port
    // 80.
    FUZZ_CHECK(reference_port(rest.substr(1)) == ssh.port);
  } else {
    FUZZ_CHECK(rest.empty());
    // Without a port the host holds no ':', because any ':' after the user would have been read as
    // a port.
    FUZZ_CHECK(ssh.host.find(':') == std::string::npos);
  }

  const std::string again = written(ssh);
  // Writing the target back and parsing it again must give an equal target.
  const auto reparsed = quorvane::parse_connection_string(again);
  FUZZ_CHECK(std::holds_alternative<quorvane::Target>(reparsed));
  const auto& retarget = std::get<quorvane::Target>(reparsed);
  FUZZ_CHECK(std::holds_alternative<SshTarget>(retarget));
  FUZZ_CHECK(same(std::get<SshTarget>(retarget), ssh));
  return 0;
}
