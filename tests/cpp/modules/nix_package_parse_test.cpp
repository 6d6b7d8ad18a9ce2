// Package lookup among store paths and the version rule.
#include "modules/nix_package_parse.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// store() puts this 32-character hash and a dash after "/nix/store/", so the name part starts at
// byte 44.
const std::string kHash = "0123456789abcdfghijklmnpqrsvwxyz";  // 32 characters

std::string store(const std::string& rest) { return "/nix/store/" + kHash + "-" + rest; }

// Only the name part after the hash is searched, so "git" passes over the bash line whose hash
// spells git. The empty name matches the first line. A hash shorter than 32 characters leaves no
// name part to match.
TEST(FindStorePath, FirstLineWhoseNamePartContainsTheName) {
  const std::string output = store("foobar-1.0") + "\n" + store("foo-unstable") + "\n" +
                             "/nix/store/gitgitgitgitgitgitgitgitgitgitgi-bash-5.2\n" +
                             store("git-2.44.0");
  EXPECT_EQ(find_store_path(output, "foo"), store("foobar-1.0"));
  EXPECT_EQ(find_store_path(output, "git"), store("git-2.44.0"));  // not the hash
  EXPECT_EQ(find_store_path(output, "bash"),
            "/nix/store/gitgitgitgitgitgitgitgitgitgitgi-bash-5.2");
  EXPECT_EQ(find_store_path(output, "python"), std::nullopt);
  EXPECT_EQ(find_store_path(output, ""), store("foobar-1.0"));
  EXPECT_EQ(find_store_path("/nix/store/short-git", "git"), std::nullopt);
  EXPECT_EQ(find_store_path("", ""), std::nullopt);
}

// The first occurrence of the name in the name part must be followed directly by a dash, and
// everything after that dash is the version. So "foobar" with "foo", or "x-1.0" with "", gives
// nothing, "openssl" with "ssl" gives 3.0.13, and "git-" gives an empty version.
TEST(ParseVersionFromStorePath, Table) {
  struct Case {
    std::string rest;
    const char* name;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"git-2.44.0", "git", "2.44.0"},
      {"python3-3.11.9", "python3", "3.11.9"},
      {"gcc-wrapper-13.2.0", "gcc", "wrapper-13.2.0"},
      {"foo-unstable", "foo", "unstable"},
      {"foobar-1.0", "foo", std::nullopt},
      {"openssl-3.0.13", "ssl", "3.0.13"},
      {"git", "git", std::nullopt},
      {"git-", "git", ""},
      {"bash-5.2", "git", std::nullopt},
      {"-1.0", "", "1.0"},
      {"x-1.0", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version_from_store_path(store(c.rest), c.name), c.version) << c.rest;
  }
  // A path too short to hold a 32-character hash gives no version.
  EXPECT_EQ(parse_version_from_store_path("/nix/store/too-short", "short"), std::nullopt);
}

}  // namespace
}  // namespace quorvane
