// The spends of the main-road benchmark (bench_main_road.py): signs a batch of payments from
// a node's wallet, built as `orvd send` builds them, and hands them to that node as a peer
// relaying its mempool would: one version, one mempool message, then a ping whose pong says
// the node has taken the batch. Nothing is written to the node's directory.
//
// `orvd send` per spend costs a process start, three chain loads and several synced writes,
// so at 20 spends a block a 1,000-block chain took hours; a batch a block takes one load.
//
// usage: main_road_spends <config.toml> <peer host:port> <recipient> <amount> <count>
// prints the txids, one a line

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "builders/send_builders.h"
#include "config/load_config.h"
#include "mempool/admission.h"
#include "orvd/tx_commands.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/connect.h"
#include "p2p/transport/framing.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/readonly_load.h"
#include "storage/writer_lock.h"
#include "util/operation_context.h"
#include "util/process_mode.h"
#include "wallet/wallet_file.h"

namespace {

using namespace orv;
using namespace std::chrono_literals;

// Not the node's own id (it would refuse the connection as itself) and the same on every
// run, so that the node's peer registry keeps one record of the benchmark.
constexpr std::string_view kSpenderNodeId = "6d61696e2d726f61642d7370656e6473";
constexpr uint64_t kPingNonce = 0x6d72737064;
constexpr auto kPeerPatience = 120s;

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

// `count` payments, each admitted to the local copy's mempool before the next is built so
// that no two spend one coin.
Result<std::vector<chain::Transaction>> sign_batch(const config::Config& config,
                                                  chain::ChainState& chain,
                                                  std::string_view recipient_text,
                                                  std::string_view amount_text, unsigned long count) {
  ORV_ASSIGN_OR_RETURN(chain::Address recipient, chain::parse_address_with_prefix(
                                                     recipient_text, config.network.address_prefix));
  ORV_ASSIGN_OR_RETURN(uint64_t amount, chain::parse_amount(amount_text));
  ORV_ASSIGN_OR_RETURN(uint64_t fee, chain::parse_amount(orvd::kDefaultSendFee));
  ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
  std::vector<chain::Transaction> txs;
  for (unsigned long i = 0; i < count; ++i) {
    ORV_ASSIGN_OR_RETURN(chain::Transaction tx, builders::build_send_transaction(
                                                    wallet, chain, config, recipient, amount, fee));
    ORV_TRY(mempool::admit_transaction_to_mempool(chain, tx, config).context(
        "spend " + std::to_string(i + 1) + " of the batch"));
    txs.push_back(std::move(tx));
  }
  return txs;
}

// Hands the batch to the peer and waits for the pong that follows its intake.
Status deliver_batch(const config::Config& config, const chain::ChainState& chain,
                     std::string_view peer, std::vector<chain::Transaction> txs) {
  const auto deadline = std::chrono::steady_clock::now() + kPeerPatience;
  OperationScope scope(OperationContext{deadline, std::nullopt, std::nullopt});
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket, p2p::connect_peer(peer, 10s));
  ORV_ASSIGN_OR_RETURN(p2p::VersionMessage version, p2p::build_version_message(config, chain, "node"));
  version.node_id = std::string(kSpenderNodeId);
  version.listen_addr.clear();  // nothing listens here: the node must not dial back
  ORV_TRY(p2p::serialize_wire_message(socket, version));
  ORV_TRY(p2p::serialize_wire_message(socket, p2p::msg::Mempool{std::move(txs)}));
  ORV_TRY(p2p::serialize_wire_message(socket, p2p::msg::Ping{kPingNonce}));
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket read_handle, socket.duplicate());
  p2p::FrameReader reader = p2p::new_frame_reader(std::move(read_handle));
  const std::span<const chain::Block> blocks(*chain.blocks);
  const std::span<const chain::Transaction> mempool(*chain.mempool);
  for (;;) {
    ORV_ASSIGN_OR_RETURN(p2p::WireMessage frame, p2p::read_frame(reader, config.p2p.max_message_bytes));
    if (const auto* pong = std::get_if<p2p::msg::Pong>(&frame); pong && pong->nonce == kPingNonce)
      return {};
    if (const auto* reject = std::get_if<p2p::msg::Reject>(&frame))
      return Error("peer rejected the batch: " + reject->reason);
    ORV_TRY(p2p::answer_peer_request(socket, config, blocks, mempool, frame));
  }
}

Status run(const config::Config& config, std::string_view peer, std::string_view recipient,
           std::string_view amount, unsigned long count) {
  // The node may be saving its chain right now: read again once it is done.
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::retry_while_writer_busy([&] {
                         return storage::load_chain_snapshot(config);
                       }));
  const chain::ChainState tip = chain;
  ORV_ASSIGN_OR_RETURN(std::vector<chain::Transaction> txs,
                       sign_batch(config, chain, recipient, amount, count));
  std::string ids;
  for (const chain::Transaction& tx : txs) ids += chain::hash32_to_hex(chain::compute_txid(tx)) + "\n";
  ORV_TRY(deliver_batch(config, tip, peer, std::move(txs)).context("deliver to " + std::string(peer)));
  std::fwrite(ids.data(), 1, ids.size(), stdout);
  if (std::fflush(stdout) != 0) return Error("write standard output");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6)
    return fail("usage: main_road_spends <config.toml> <peer host:port> <recipient> <amount> <count>");
  set_cli_process_mode();
  auto config = config::load_config(argv[1]);
  if (!config.ok()) return fail(config.error().full_text());
  char* end = nullptr;
  const unsigned long count = std::strtoul(argv[5], &end, 10);
  if (end == argv[5] || *end != '\0') return fail(std::string("bad count: ") + argv[5]);
  if (Status done = run(*config, argv[2], argv[3], argv[4], count); !done.ok())
    return fail(done.error().full_text());
  return 0;
}
