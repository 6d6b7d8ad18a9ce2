// Store paths are "/nix/store/" + 32 hash characters + "-" + name-version.
#include "modules/nix_package_parse.h"

#include "modules/common.h"

namespace quorvane {
namespace {

constexpr size_t kHashAndDash = 33;                 // hash plus "-"
constexpr size_t kStorePrefix = 11 + kHashAndDash;  // "/nix/store/" too

bool is_char_start(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::optional<std::string> find_store_path(std::string_view trimmed_output, std::string_view name) {
  for (std::string_view line : split_lines(trimmed_output)) {
    if (line.size() < kStorePrefix) continue;
    if (line.substr(kStorePrefix).find(name) != std::string_view::npos) return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> parse_version_from_store_path(std::string_view path,
                                                         std::string_view name) {
  std::string_view component = path.substr(path.rfind('/') + 1);
  if (component.size() < kHashAndDash) return std::nullopt;
  if (component.size() > kHashAndDash && !is_char_start(component[kHashAndDash])) {
    return std::nullopt;
  }
  std::string_view rest = component.substr(kHashAndDash);
  const size_t at = rest.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t after = at + name.size();
  if (after >= rest.size() || rest[after] != '-') return std::nullopt;
  return std::string(rest.substr(after + 1));
}

}  // namespace quorvane
