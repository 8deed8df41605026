#pragma once
// Marks a process that runs one short-lived daemon command. Storage reads it to run its
// post-commit work inline instead of on background threads that the process would not wait for.

namespace orv {

// Sets the mark; it is never cleared.
void set_cli_process_mode();
bool cli_process_mode();

}  // namespace orv
