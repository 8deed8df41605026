/*
 * Passes the command line without the program name to run_rpc_miner and turns a failed status into
 * exit code 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include "rpc_miner/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  orv::Status status =
      orv::rpc_miner::run_rpc_miner(std::move(args), orv::rpc_miner::process_env, std::cout, std::cerr);
  if (!status.ok()) {
    std::cerr << "error: " << status.error().full_text() << std::endl;
    return 1;
  }
  return 0;
}
