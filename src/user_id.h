// User and group ids written as text: in the engine's "user[:group]" forms
// and in a container's /etc/passwd and /etc/group. (uid_t)-1 is no id:
// setresuid and setresgid read it as "leave unchanged", so a user or group
// written as 4294967295 would keep whatever ids the caller has (root's).
// Pure.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane {

inline constexpr uint32_t kNoId = 0xFFFFFFFF;

// Digits only (leading zeros allowed): the text is an id, not a name.
inline bool is_id_text(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The id that `text` names: nullopt when it is no id text, or names a
// number no id can have (above 4294967294).
inline std::optional<uint32_t> parse_id(std::string_view text) {
  if (!is_id_text(text)) return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == kNoId) {
    return std::nullopt;
  }
  return value;
}

}  // namespace quorvane
