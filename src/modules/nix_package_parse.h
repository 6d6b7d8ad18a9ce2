// Finding a package among the references of the system profile
// ("/nix/store/<32-char hash>-git-2.44.0") and reading its version. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The first line whose name part (after "/nix/store/", the hash and its
// dash) contains `name`; a hash that happens to contain it does not count.
std::optional<std::string> find_store_path(std::string_view trimmed_output, std::string_view name);

// What follows "<name>-" at the first occurrence of `name` in the last path
// component past its hash: git-2.44.0 -> 2.44.0, gcc-wrapper-13.2.0 (gcc) ->
// wrapper-13.2.0, foobar-1.0 (foo) -> nothing.
std::optional<std::string> parse_version_from_store_path(std::string_view path,
                                                         std::string_view name);

}  // namespace quorvane
