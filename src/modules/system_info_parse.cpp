// The system information probe's pure half; see system_info_parse.h.
#include "modules/system_info_parse.h"

#include "modules/common.h"

namespace quorvane {

namespace {

// The store hash and its dash, then the package name the version follows.
constexpr size_t kHashAndDash = 33;
constexpr std::string_view kLinuxPrefix = "linux-";

// A boot.json as NixOS writes it:
//   {"org.nixos.bootspec.v1": {"kernel": "/nix/store/...-linux-6.6.30/bzImage",
//    "system": "x86_64-linux", "label": "NixOS 24.05 (Linux 6.6.30)", ...}}
std::string bootspec_field(const CommandOutput& boot_json, const char* key) {
  Result<std::string> value = boot_json.json_nested_field({"org.nixos.bootspec.v1", key});
  return value.ok() ? std::move(value.value()) : std::string();
}

}  // namespace

std::string parse_kernel_version(std::string_view kernel_path) {
  // The directory holding the image: the component before the last "/".
  size_t last = kernel_path.rfind('/');
  if (last == std::string_view::npos) return "unknown";
  std::string_view directory = kernel_path.substr(0, last);
  directory.remove_prefix(directory.rfind('/') + 1);  // npos + 1 == 0: no further "/"

  if (directory.size() < kHashAndDash + kLinuxPrefix.size() ||
      directory.substr(kHashAndDash, kLinuxPrefix.size()) != kLinuxPrefix) {
    return "unknown";
  }
  return std::string(directory.substr(kHashAndDash + kLinuxPrefix.size()));
}

BootInfo read_boot_info(const CommandOutput& boot_json) {
  return {parse_kernel_version(bootspec_field(boot_json, "kernel")),
          bootspec_field(boot_json, "system"), bootspec_field(boot_json, "label")};
}

// "system" is the profile link, "system-profiles" a directory of named
// profiles; the generations are "system-<n>-link". The dash of "system-" may
// double as the one of "-link".
bool is_generation_link(std::string_view entry) {
  return entry.starts_with("system-") && entry.ends_with("-link");
}

// `ls -1 /nix/var/nix/profiles/` prints one entry a line:
//   default
//   default-12-link
//   system
//   system-41-link
//   system-42-link
int32_t count_generation_links(std::string_view listing) {
  int32_t count = 0;
  for (std::string_view line : split_lines(listing)) {
    if (is_generation_link(line)) ++count;
  }
  return count;
}

}  // namespace quorvane
