// Where a master's control socket lives: a private directory in a base that
// nobody else can rename things in. A socket someone else could put in its
// place would receive our commands and answer for the host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane {

// The directory the environment asks for: XDG_STATE_HOME when set (only if
// absolute), else the home directory's .local/state. Nothing: it names none,
// and the working directory serves.
std::optional<std::filesystem::path> requested_control_base();

// Why `dir` cannot hold control directories, naming the directory at fault;
// nothing when it can. `dir` is resolved first, and it and every directory
// above it must be owned by root or by us, and each of them that group or
// others may write must have the sticky bit (as /tmp has: nobody renames
// another user's entry there). On success `dir` becomes the resolved path.
std::optional<std::string> make_base_private(std::filesystem::path& dir);

// A new directory ".ssh-connection" + six random letters or digits in `base`,
// mode 0700, checked without following links to be ours and private.
// Nothing: none could be made.
std::optional<std::filesystem::path> make_control_dir(const std::filesystem::path& base);

}  // namespace quorvane
