// Tests of the system information probe's pure half: the kernel version rule,
// the facts of boot.json and the generation link count.
#include "modules/system_info_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvane {
namespace {

const std::string kHash = "8jzyzqmn4nvpkjb6y9qnfg7xdk2w5fjb";  // 32 characters

// The version comes from the path component just before the last one. Past that component's first
// 33 bytes it must read "linux-", and whatever follows is the version, empty when the component is
// exactly 39 bytes. For example, HASH-linux-6.6.30 has "linux-" at byte 33, leaving 6.6.30. Any
// other shape, including a path with no such component, gives "unknown".
TEST(ParseKernelVersion, ReadsTheVersionAfterHashAndLinux) {
  ASSERT_EQ(kHash.size(), 32u);
  struct Case {
    std::string path;
    std::string version;
  };
  const Case kCases[] = {
      {"/nix/store/" + kHash + "-linux-6.6.30/bzImage", "6.6.30"},
      {"/nix/store/" + kHash + "-linux-6.1.55-rt/Image.gz", "6.1.55-rt"},
      {"/nix/store/" + kHash + "-linux-/bzImage", ""},  // exactly 39 bytes
      {"/nix/store/" + kHash + "-linux-libre-6.1/bzImage", "libre-6.1"},
      {"/nix/store/" + kHash + "-linux-6.1/", "6.1"},  // the last component is empty
      {kHash + "-linux-6.1/bzImage", "6.1"},           // only the directory is read
      // The first 33 bytes are not examined.
      {"/nix/store/" + std::string(32, '-') + "xlinux-6.1/bzImage", "6.1"},
      {"/nix/store/" + kHash + "-zfs-kernel-2.2/bzImage", "unknown"},
      {"/nix/store/" + kHash.substr(1) + "-linux-6.1/bzImage", "unknown"},  // 31-char hash
      {"/nix/store/" + kHash + "-linux-6.1/lib/bzImage", "unknown"},
      {"/nix/store/" + kHash + "-linux", "unknown"},
      {"/nix/store/" + kHash + "-linux-6.1", "unknown"},  // the version dir is the last one
      {"/bzImage", "unknown"},
      {"bzImage", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse_kernel_version(c.path), c.version);
  }
}

// Each value falls back on its own when it is missing or of the wrong type: the kernel version to
// "unknown", system and label to empty. Only the object under "org.nixos.bootspec.v1" is read. A
// kernel that is not a matching store path also gives "unknown". Text that does not parse as one
// whole JSON value, trailing words included, falls back on all three.
TEST(ReadBootInfo, FallsBackPerValue) {
  const std::string kernel = "/nix/store/" + kHash + "-linux-6.6.30/bzImage";
  struct Case {
    std::string boot_json;
    std::string kernel_version, system, label;
  };
  const Case kCases[] = {
      {R"j({"org.nixos.bootspec.v1": {"kernel": ")j" + kernel +
           R"j(", "system": "x86_64-linux", "label": "NixOS 24.05 (Linux 6.6.30)",
              "init": "/nix/store/x/init"}, "org.nixos.specialisation.v1": {}})j",
       "6.6.30", "x86_64-linux", "NixOS 24.05 (Linux 6.6.30)"},
      {"", "unknown", "", ""},
      {"not json at all", "unknown", "", ""},
      {R"j({"org.nixos.bootspec.v1": {"kernel": ")j" + kernel + R"j("}})j", "6.6.30", "", ""},
      {R"j({"org.nixos.bootspec.v1": {"kernel": 6, "system": null, "label": "L"}})j", "unknown", "",
       "L"},
      {R"j({"org.nixos.bootspec.v1": {"kernel": "/boot/vmlinuz", "system": "aarch64-linux"}})j",
       "unknown", "aarch64-linux", ""},
      {R"j({"org.nixos.bootspec.v2": {"system": "x86_64-linux"}})j", "unknown", "", ""},
      {R"j({"system": "x86_64-linux", "label": "L"})j", "unknown", "", ""},
      {R"j(["org.nixos.bootspec.v1"])j", "unknown", "", ""},
      {R"j({"org.nixos.bootspec.v1": {"label": "L"}} trailing)j", "unknown", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.boot_json);
    BootInfo info = read_boot_info(CommandOutput(RawOutput{c.boot_json, "", 0}));
    EXPECT_EQ(info.kernel_version, c.kernel_version);
    EXPECT_EQ(info.system, c.system);
    EXPECT_EQ(info.label, c.label);
  }
}

// A line counts when, with a trailing \r dropped, it starts with "system-" and ends with "-link",
// matched case-sensitively. The two may share one dash, so "system-link" counts. Any extra prefix
// or suffix, or a missing middle, does not count, and empty lines are skipped.
TEST(CountGenerationLinks, CountsOnlySystemGenerationLinks) {
  struct Case {
    std::string_view listing;
    int32_t count;
  };
  constexpr Case kCases[] = {
      {"", 0},
      {"default\ndefault-3-link\nper-user\nsystem\nsystem-41-link\nsystem-42-link", 2},
      {"system-1-link\r\nsystem-2-link\r", 2},
      {"system-link", 1},  // the dash is shared by both ends
      {"system\nsystem-\n-link\nsystem-profiles\nsystemlink", 0},
      {"xsystem-1-link\nsystem-1-link.old\nsystem-1-linkx\nSystem-1-link", 0},
      {"system-1-link\n\nsystem-2-link", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.listing)));
    EXPECT_EQ(count_generation_links(c.listing), c.count);
  }
}

}  // namespace
}  // namespace quorvane
