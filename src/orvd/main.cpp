/*
 * Runs the daemon process with the full node's environment and returns its status.
 */
#include "orvd/daemon_process.h"
#include "rpc/full_node.h"

int main(int argc, char** argv) {
  return orv::orvd::run_daemon_process(argc, argv, orv::rpc::full_node_environment());
}
