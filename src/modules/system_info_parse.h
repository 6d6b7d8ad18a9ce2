// Reading what the system information probe gets back: the three facts of
// boot.json, the kernel version hidden in the kernel's store path, and the
// system generation links of the profiles directory. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parse.h"

namespace quorvane {

// The three facts of the active system's boot.json.
struct BootInfo {
  std::string kernel_version;
  std::string system;
  std::string label;
};

// "/nix/store/<32-character hash>-linux-6.6.30/bzImage" -> "6.6.30"; any other
// shape (no directory, a package other than linux) -> "unknown".
std::string parse_kernel_version(std::string_view kernel_path);

// The facts of a boot.json in bootspec v1 form. Output that is not JSON, a
// missing key or a value that is not a string gives an empty value (and the
// kernel version "unknown"): a host without a readable boot.json still has
// an answer.
BootInfo read_boot_info(const CommandOutput& boot_json);

// Whether an entry of /nix/var/nix/profiles/ is a system generation link
// ("system-42-link"), not the profile link itself or another profile.
bool is_generation_link(std::string_view entry);

// The generation links among the lines of `ls -1` output.
int32_t count_generation_links(std::string_view listing);

}  // namespace quorvane
