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

// A base made ready for control directories, or why it cannot be one.
struct ControlBase {
  // Resolved: no symbolic links. Nothing: `reason` says why.
  std::optional<std::filesystem::path> dir;
  // The reason is that others could replace what we make there.
  bool unsafe = false;
  // Names the directory at fault.
  std::string reason;
};

// Resolves `wanted` and checks that it and every directory above it is owned
// by root or by us, and that each of them that others may write has the
// sticky bit (as /tmp has: nobody renames another user's entry there); a
// directory writable by our own private group (named as we are, with nobody
// else in it) counts as ours. Missing directories are made one at a time,
// mode 0700, below an existing one that passed, so nothing is ever created
// through another user's directory or link.
ControlBase prepare_control_base(const std::filesystem::path& wanted);

// A new directory ".ssh-connection" + six random letters or digits in `base`,
// mode 0700, checked without following links to be ours and private.
// Nothing, and `reason` said: none could be made.
std::optional<std::filesystem::path> make_control_dir(const std::filesystem::path& base,
                                                      std::string& reason);

}  // namespace quorvane
