// The backend of local hosts: every command is a child of this process.
#pragma once

#include "backend/backend.h"

namespace quorvane {

class LocalBackend final : public Backend {
 public:
  Op<RawOutput> execute(const std::string& program, std::span<const std::string> args) override;
};

}  // namespace quorvane
