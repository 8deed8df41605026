// Mines the next block of a regtest data directory with the OpenCL scan kernel (CPU devices
// admitted, so PoCL serves where there is no graphics card) and connects it through the node
// library's block acceptance. Prints "mined height=<h> hash=<hex> nonce=<n>" and the device
// on standard error. Exits 77 with the reason when the machine has no OpenCL runtime or
// platform, so that the test calling it is reported as skipped.
//
// usage: orv-gpu-mine-fixture <config.toml> <payout address>

#include <cstdio>
#include <string>

#include "chain/difficulty.h"
#include "config/load_config.h"
#include "desktop/gpu/gpu_miner.h"
#include "mining/block_template.h"
#include "records/hashing.h"
#include "rpc/full_node.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "support/opencl_absence.h"
#include "util/process_mode.h"

namespace {

using namespace orv;

// The line the test reads, or the error; the miner is set up by the caller.
Result<std::string> mine_next_block(desktop::GpuMiner& miner, const char* config_path,
                                    const char* payout_text) {
  ORV_ASSIGN_OR_RETURN(config::Config config, config::load_config(config_path));
  ORV_ASSIGN_OR_RETURN(chain::Address payout, chain::parse_address(payout_text));
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(mining::BlockTemplate block_template,
                       mining::assemble_block_template(chain, config, std::string(payout_text),
                                                       false, std::nullopt));
  ORV_ASSIGN_OR_RETURN(chain::Transaction coinbase,
                       mining::build_coinbase_transaction(block_template.height,
                                                          block_template.coinbase_value, payout, 0));
  chain::Block block = mining::build_candidate_block(block_template, std::move(coinbase));
  ORV_ASSIGN_OR_RETURN(chain::TargetBytes target, chain::compact_to_target_bytes(block.header.bits));

  const chain::BlockHeaderBytes header = chain::serialize_block_header(block.header);
  std::optional<uint32_t> nonce;
  for (uint64_t start = 0; !nonce && start < (uint64_t{1} << 32);) {
    ORV_ASSIGN_OR_RETURN(desktop::ScanOutcome outcome,
                         desktop::dispatch_opencl_scan(miner, header, target, start, 1 << 16));
    nonce = outcome.nonce;
    start += outcome.covered;
  }
  if (!nonce) return Error("no nonce of the range meets the target");
  block.header.nonce = *nonce;
  ORV_ASSIGN_OR_RETURN(bool proof, chain::check_proof_of_work(block.header));
  if (!proof) return Error("the kernel's nonce fails the proof-of-work check");
  ORV_ASSIGN_OR_RETURN(chain::Hash32 accepted,
                       storage::accept_block_and_save(config, chain, block, storage::save_chain));
  return "mined height=" + std::to_string(block_template.height) +
         " hash=" + chain::hash32_to_hex(accepted) + " nonce=" + std::to_string(*nonce);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orv-gpu-mine-fixture <config.toml> <payout address>\n");
    return 2;
  }
  set_cli_process_mode();
  install_environment(rpc::full_node_environment());
  desktop::set_opencl_cpu_devices_admitted(true);
  Result<desktop::GpuMiner> miner = desktop::init_opencl_miner("all");
  if (!miner.ok() && test::no_opencl_platform(miner.error().full_text())) {
    std::fprintf(stderr, "skipped: no OpenCL runtime on this machine: %s\n",
                 miner.error().full_text().c_str());
    return 77;
  }
  Result<std::string> mined = miner.ok() ? mine_next_block(*miner, argv[1], argv[2])
                                         : Result<std::string>(miner.error());
  if (!mined.ok()) {
    std::fprintf(stderr, "error: %s\n", mined.error().full_text().c_str());
    return 1;
  }
  std::fprintf(stderr, "device: %s\n", miner->device_label().c_str());
  std::printf("%s\n", mined->c_str());
  return 0;
}
