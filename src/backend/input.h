// Standard input for a command given text to read (a password, for one): a
// new pipe filled before the program starts, its writing end closed, so the
// program reads the text and then end of file. Every other command reads the
// null device.
#pragma once

#include <memory>
#include <string_view>

#include "backend/unique_fd.h"

namespace quorvane {

// The most text a pipe takes: a new pipe holds at least PIPE_BUF bytes, so
// filling one never blocks, and nothing ever waits on a reader.
inline constexpr size_t kMaxInputBytes = 4096;

// The reading end of a new pipe that holds `text` and then end of file, with
// a descriptor above 0-2 (so a dup2 onto a standard one clears its
// close-on-exec). 0, or the errno of the failure (E2BIG for too much text).
int prefilled_pipe(std::string_view text, UniqueFd& read_end);

// The same, shared: a spawn description that is copied keeps it open.
int prefilled_pipe(std::string_view text, std::shared_ptr<const UniqueFd>& read_end);

}  // namespace quorvane
