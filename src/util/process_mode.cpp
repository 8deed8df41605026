/*
 * Holds one process-wide atomic flag, false at start, that threads set and read without locking.
 */
#include "util/process_mode.h"

#include <atomic>

namespace orv {
namespace {
std::atomic<bool> g_cli_process{false};
}

void set_cli_process_mode() { g_cli_process.store(true, std::memory_order_seq_cst); }
bool cli_process_mode() { return g_cli_process.load(std::memory_order_seq_cst); }

}  // namespace orv
