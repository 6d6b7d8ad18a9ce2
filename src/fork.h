// Which process we are, as far as fork() goes: objects made by a parent
// (threads, locks held by them, queues of their work) are useless in a child,
// so they remember the generation they were made in and are replaced,
// never destroyed, when it changes.
#pragma once

namespace quorvane {

// Bumped in a child right after fork(); async-signal-safe.
unsigned fork_generation();
// Installs the bump, once per process.
void install_fork_handler();

}  // namespace quorvane
