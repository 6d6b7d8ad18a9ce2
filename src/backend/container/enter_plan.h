// Whether a container's namespaces may be entered without its engine, and
// the plan for doing so, made once when the host opens: the first process
// the engine names, checked to be the container's and held by a pidfd; its
// root; the user, resolved in the container's own user database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "backend/container/container_config.h"
#include "backend/container/enter.h"
#include "connection_string.h"

namespace quorvane {

// Why there is no way in. Commonly the engine is then used; a `fatal` one
// fails the open whatever the mode: the container's own files are unfit to
// read, and the engine would read them as well.
struct NoEntry {
  std::string reason;
  std::optional<std::string> fatal = {};  // what cannot be done, for the error's message
};

std::variant<std::unique_ptr<EnterPlan>, NoEntry> plan_entry(const ContainerConfig& config,
                                                             const ContainerTarget& target);

}  // namespace quorvane
