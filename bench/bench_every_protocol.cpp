// Chains whose every block carries an action of every protocol: a name registration, a Library
// post and a comment or vote, a Zoviz vault and a claim of the one before, a VUK transfer, a
// token conversion and a sale purchase, a pool's rename and a governance vote that
// locks VUK for a few blocks. (Infusion and melt open only on the main network past block
// 16776, beyond any chain built here.) One regtest chain of 4,000 blocks is built once; its
// first 2,000 blocks are the shorter case.
//
// validate_chain_from_genesis of both lengths runs in rounds, the order reversed every other
// round so that drift in the machine's load hits both; the summary takes each case's median.
// Beside it, every protocol's block rule in the replay form (each rebuilding its state from
// genesis for each block, as the text of the rules states them). Replaying 4,000 blocks that way
// would take hours, so it is sampled: the replay rules of a few blocks near each of several
// heights are timed (medians), their cost per block fitted as a line in the height, and the
// line summed over every height of the chain; the carried state's time is the measured one.
//
// The protocols' own cost: the 2,000-block chain against a plain one of the same length, the
// same transaction count and the same signature count (single-input spends between a few
// keys), at 1 and at 8 signature threads, the two chains alternated round by round.
//
// --cost-only runs that comparison alone (--threads=1,8 picks the thread counts); --repeat=
// protocols|plain replays one chain --times=N times, for a profiler to watch.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chain/signature_check_queue.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_sale.h"
#include "protocols/zoviz/zoviz.h"
#include "records/address.h"
#include "records/hashing.h"
#include "alternated_medians.h"
#include "protocol_chains.h"
#include "protocols/replayed_block_rules.h"
#include "protocols/vuk_sale_config.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/text.h"

namespace {

using orv::chain::Block;
using orv::chain::OutPoint;
using orv::chain::Transaction;
using orv::chain::TxOut;
using orv::chain::UtxoSet;
using orv::bench::Coin;
using orv::bench::spend;
using orv::protocols::testing::kVuk;

constexpr int kRounds = 5;
constexpr uint64_t kFee = 10'000;
const char* const kZovizCode = "Bench-Zoviz-Code";

orv::chain::Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string hex(const std::string& text) {
  return orv::hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

const orv::test::TestKey& key(int n) { return orv::test::fixed_key(static_cast<uint8_t>(60 + n)); }
// The actors: the supply's holder hands VUK on; a voter locks it; a buyer buys from the sale;
// a converter converts; an author posts, a reader replies; a registrant takes names; a vault
// maker; a pool's manager.
enum Actor { kHolder, kVoter, kBuyer, kConverter, kAuthor, kReader, kRegistrant, kVaulter,
             kManager, kActors };

std::string address_text(const orv::config::Config& c, const orv::test::TestKey& k) {
  return orv::chain::address_to_string(orv::chain::Address{c.network.address_prefix, k.key_hash});
}

orv::chain::Bytes script_to(const std::string& address) {
  return orv::chain::p2pkh_script(orv::chain::parse_address(address).value().payload);
}

orv::config::Config bench_config() {
  orv::config::Config c = orv::protocols::testing::sale_config();
  c.consensus.coinbase_maturity = orv::test::regtest_test_config().consensus.coinbase_maturity;
  c.vuk.conversion_activation_height = 1;
  c.vuk.protocol_address = address_text(c, key(kHolder));
  c.vuk_swap.sale_start_price_atoms_per_vuk = 100'000;
  orv::bench::enable_names_and_library(c);
  c.features.pooled_mining_enabled = true;
  c.pools.enabled = true;
  c.pools.activation_height = 1;
  c.pools.protocol_name = "pools";
  orv::chain::Address protocol{c.network.address_prefix, {}};
  protocol.payload.fill(0xB0);
  c.pools.protocol_address = orv::chain::address_to_string(protocol);
  c.pools.max_name_chars = 16;
  c.pools.max_name_bytes = 32;
  c.pools.marker_output_atoms = 1;
  c.pools.base_create_atoms = 2'000;
  c.pools.base_capacity_slots = 8;
  c.pools.capacity_step_atoms = 500;
  c.pools.capacity_step_slots = 8;
  c.pools.max_capacity_slots = 64;
  c.pools.max_active_pools = 8;
  c.pools.max_commission_bps = 2000;
  c.pools.share_window_blocks = 360;
  c.pools.share_target_bits = "0x207fffff";
  c.pools.max_share_txs_per_block = 128;
  c.pools.share_stale_blocks = 6;
  c.verified_governance = orv::config::default_verified_governance_settings();
  c.verified_governance.enabled = true;
  c.verified_governance.activation_height = 1;
  c.verified_governance.marker_output_atoms = 1;
  c.verified_governance.min_lock_blocks = 3;
  return c;
}

struct Bench {
  orv::config::Config config = bench_config();
  std::map<size_t, std::vector<Block>> blocks;
  std::map<size_t, UtxoSet> utxos;
  std::map<size_t, UtxoSet> utxos_at;  // the set after block h, for the sampled heights
  std::vector<Block> plain_blocks;      // as long as the 2,000-block chain, spends only
  UtxoSet plain_utxos;
};

// Transactions after the coinbases, and the ECDSA checks they need (a Zoviz claim needs none).
struct Counts {
  size_t transactions = 0;
  size_t signatures = 0;
};

Counts counts_of(const std::vector<Block>& blocks) {
  Counts n;
  for (const Block& block : blocks) {
    for (size_t i = 1; i < block.transactions.size(); ++i) {
      ++n.transactions;
      for (const orv::chain::TxIn& in : block.transactions[i].inputs) {
        const std::string_view script(reinterpret_cast<const char*>(in.signature_script.data()),
                                      in.signature_script.size());
        if (!script.starts_with("BLAST1|")) ++n.signatures;
      }
    }
  }
  return n;
}

// A chain of `length` blocks (the same prologue of empty blocks) whose later blocks carry
// `spends` single-input signed spends between a few keys in all, spread evenly.
void build_plain(Bench& b, size_t length, size_t spends) {
  const orv::config::Config& c = b.config;
  orv::test::ChainBuilder chain(c);
  const auto& miner = orv::test::fixed_key(1);
  if (!chain.mine_empty_blocks(c.consensus.coinbase_maturity + 8, miner).ok()) std::abort();
  constexpr int kSpenders = 12;
  std::vector<std::pair<const orv::test::TestKey*, uint64_t>> payees;
  for (int i = 0; i < kSpenders; ++i) payees.push_back({&key(20 + i), 2'000'000'000});
  auto fan = chain.add_payments(miner, payees);
  if (!fan.ok()) std::abort();
  const orv::chain::Hash32 fan_id = orv::chain::compute_txid(*fan);
  std::vector<Coin> coins;
  for (int i = 0; i < kSpenders; ++i) {
    coins.push_back(Coin{OutPoint{fan_id, static_cast<uint32_t>(i)}, 2'000'000'000});
  }
  if (!chain.mine_block().ok()) std::abort();
  spends = spends > 1 ? spends - 1 : 0;  // the fan-out is one of them
  const size_t first = chain.blocks().size();
  const size_t later = length - first;
  size_t made = 0;
  while (chain.blocks().size() < length) {
    const size_t done = chain.blocks().size() + 1 - first;
    const size_t due = spends * done / later;
    for (int k = 0; made < due; ++made, k = (k + 1) % kSpenders) {
      chain.add_transaction(spend(key(20 + k), coins[static_cast<size_t>(k)], {}, kFee));
    }
    if (auto mined = chain.mine_block(); !mined.ok()) {
      std::fprintf(stderr, "plain block: %s\n", mined.error().full_text().c_str());
      std::abort();
    }
  }
  b.plain_blocks = chain.blocks();
  b.plain_utxos = chain.utxos();
}

const std::vector<size_t> kSampled = {500, 1500, 2500, 3500};
constexpr size_t kSampleBlocks = 3;

Bench& bench() {
  static Bench built = [] {
    Bench b;
    const orv::config::Config& c = b.config;
    orv::test::ChainBuilder chain(c);
    const auto& miner = orv::test::fixed_key(1);
    if (!chain.mine_empty_blocks(c.consensus.coinbase_maturity + 8, miner).ok()) std::abort();
    std::vector<std::pair<const orv::test::TestKey*, uint64_t>> payees;
    for (int i = 0; i < kActors; ++i) payees.push_back({&key(i), 2'000'000'000});
    auto fan = chain.add_payments(miner, payees);
    if (!fan.ok()) {
      std::fprintf(stderr, "fan-out: %s\n", fan.error().full_text().c_str());
      std::abort();
    }
    const orv::chain::Hash32 fan_id = orv::chain::compute_txid(*fan);
    std::vector<Coin> coins;
    for (int i = 0; i < kActors; ++i) {
      coins.push_back(Coin{OutPoint{fan_id, static_cast<uint32_t>(i)}, 2'000'000'000});
    }
    if (auto mined = chain.mine_block(); !mined.ok()) {
      std::fprintf(stderr, "fan-out block: %s\n", mined.error().full_text().c_str());
      std::abort();
    }
    auto me = [&](Actor a) { return address_text(c, key(a)); };
    // The pool renamed every block.
    const uint64_t pool_price = *orv::protocols::pool_create_price(c, 8);
    const Transaction create = spend(
        key(kManager), coins[kManager],
        {TxOut{1, bytes_of(orv::protocols::pool_create_marker_text("bench", me(kManager), 100, 8))},
         TxOut{pool_price / 2, script_to(c.pools.protocol_address)}},
        pool_price - pool_price / 2 + kFee);
    const orv::chain::Hash32 pool_id = orv::chain::compute_txid(create);
    chain.add_transaction(create);
    if (auto mined = chain.mine_block(); !mined.ok()) {
      std::fprintf(stderr, "pool block: %s\n", mined.error().full_text().c_str());
      std::abort();
    }
    const std::string code_hash = *orv::protocols::blast_code_hash(kZovizCode);
    std::vector<std::string> posts;
    std::optional<OutPoint> last_vault;
    uint64_t serial = 0;
    for (size_t length : {size_t{2000}, size_t{4000}}) {
      while (chain.blocks().size() < length) {
        const uint32_t height = chain.next_height();
        ++serial;
        const std::string name = "n" + std::to_string(serial);
        const uint64_t price = *orv::protocols::ons_registration_price(c, name);
        chain.add_transaction(spend(
            key(kRegistrant), coins[kRegistrant],
            {TxOut{price / 2, script_to(c.ons.protocol_address)},
             TxOut{1, bytes_of("ONS1|" + name + "|" + me(kRegistrant))}},
            price - price / 2 + kFee));
        const std::vector<TxOut> page = {
            TxOut{1, bytes_of("LIB1|post|v1|" + me(kAuthor) + "|" + hex("title") + "|" +
                              hex("cat") + "|0|1|" + hex("a page of text"))}};
        Transaction post = spend(key(kAuthor), coins[kAuthor], page,
                                 *orv::protocols::check_library_fees(c, page, height) + kFee);
        const std::string post_id = orv::chain::hash32_to_hex(orv::chain::compute_txid(post));
        chain.add_transaction(std::move(post));
        const std::string reply =
            posts.empty() || serial % 2 == 0
                ? "LIB1|comment|v1|" + post_id + "|-|" + me(kReader) + "|" + hex("a reply")
                : "LIB1|vote|v1|post|" + posts[serial % posts.size()] + "|" + me(kReader) + "|up";
        const std::vector<TxOut> reply_out = {TxOut{1, bytes_of(reply)}};
        chain.add_transaction(spend(key(kReader), coins[kReader], reply_out,
                                    *orv::protocols::check_library_fees(c, reply_out, height) + kFee));
        posts.push_back(post_id);
        // The holder hands 10 VUK to each of the voter and the converter in turn.
        const Actor to = serial % 2 == 0 ? kVoter : kConverter;
        chain.add_transaction(spend(
            key(kHolder), coins[kHolder],
            {TxOut{1, bytes_of("VUK1|transfer|" + me(kHolder) + "|" + me(to) + "|" +
                               orv::u128_to_string(10 * kVuk) + "|0|ORV")}},
            kFee));
        if (serial > 2) {
          chain.add_transaction(spend(
              key(kConverter), coins[kConverter],
              {TxOut{1, bytes_of("VUK1|convert-token|" + me(kConverter) + "|MatrixDestination0|" +
                                 orv::u128_to_string(kVuk) + "|0|ORV")}},
              kFee));
        }
        const uint64_t sale_price = *orv::protocols::vuk_sale_price(c, 0, kVuk);
        const uint64_t sale_fee = orv::protocols::vuk_sale_fee_half(sale_price);
        chain.add_transaction(spend(
            key(kBuyer), coins[kBuyer],
            {TxOut{sale_price + sale_fee, script_to(c.vuk.protocol_address)},
             TxOut{1, bytes_of("VUKSWAP1|sale-buy|v1|" + me(kBuyer) + "|0|" +
                               orv::u128_to_string(kVuk) + "|" + std::to_string(sale_price) + "|" +
                               std::to_string(sale_fee))}},
            sale_fee + kFee));
        // A vault of two claims; the one before is claimed once, its rest left as a vault.
        const Transaction vault = spend(
            key(kVaulter), coins[kVaulter],
            {TxOut{2'000, bytes_of(*orv::protocols::format_blast_vault_marker(
                              "ORV", key(kVaulter).address(c.network.address_prefix), code_hash,
                              1'000, 2))}},
            kFee);
        chain.add_transaction(vault);
        if (last_vault) {
          Transaction claim;
          claim.version = 1;
          claim.inputs.push_back(orv::chain::TxIn{
              *last_vault, bytes_of("BLAST1|claim|" + me(kReader) + "|" + kZovizCode), 0xFFFFFFFF});
          claim.outputs.push_back(TxOut{1'000, key(kReader).p2pkh()});
          claim.outputs.push_back(TxOut{1'000, bytes_of(*orv::protocols::format_blast_vault_marker(
                                                   "ORV", key(kVaulter).address(c.network.address_prefix),
                                                   code_hash, 1'000, 1))});
          chain.add_transaction(std::move(claim));
        }
        last_vault = OutPoint{orv::chain::compute_txid(vault), 0};
        chain.add_transaction(spend(
            key(kManager), coins[kManager],
            {TxOut{1, bytes_of(orv::protocols::pool_rename_marker_text(
                          pool_id, me(kManager), "bench" + std::to_string(serial % 2)))}},
            kFee));
        if (serial > 1) {
          chain.add_transaction(spend(
              key(kVoter), coins[kVoter],
              {TxOut{1, bytes_of("VGOV1|vote|" + me(kVoter) + "|budget|p" + std::to_string(serial) +
                                 "|yes|" + orv::u128_to_string(kVuk) + "|1|" +
                                 std::to_string(height + 3))}},
              kFee));
        }
        if (auto mined = chain.mine_block(); !mined.ok()) {
          std::fprintf(stderr, "block %u: %s\n", height, mined.error().full_text().c_str());
          std::abort();
        }
        for (size_t s : kSampled) {
          if (height + 1 >= s && height + 1 < s + kSampleBlocks + 1) {
            b.utxos_at.emplace(height, chain.utxos());
          }
        }
      }
      b.blocks.emplace(length, chain.blocks());
      b.utxos.emplace(length, chain.utxos());
    }
    build_plain(b, 2000, counts_of(b.blocks.at(2000)).signatures);
    return b;
  }();
  return built;
}

// Seconds the replay-form rules take on the blocks at heights from .. from + kSampleBlocks - 1
// of the long chain, per block.
double replayed_seconds_per_block(const Bench& b, size_t from) {
  const std::vector<Block>& all = b.blocks.at(4000);
  return orv::bench::seconds_of([&] {
           for (size_t h = from; h < from + kSampleBlocks; ++h) {
             const orv::Status verdict = orv::protocols::testing::replayed_protocol_block_rules(
                 all[h], std::span(all).first(h), b.utxos_at.at(h - 1),
                 static_cast<uint32_t>(h), b.config);
             if (!verdict.ok()) {
               std::fprintf(stderr, "replay rules at %zu: %s\n", h, verdict.error().full_text().c_str());
               std::abort();
             }
           }
         }) /
         kSampleBlocks;
}

std::string machine_load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

// Beside a replay's wall time, the CPU time of the calling thread (the one that checks and
// connects every block, so the serial part) and of the whole process (all the work): on a
// loaded machine these move far less than the wall time does.
struct Timed {
  std::vector<double> wall, block_thread, process;
  double operator()(const std::function<double()>& replay) {
    const auto cpu_seconds = [](clockid_t clock) {
      timespec t{};
      clock_gettime(clock, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double thread0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    wall.push_back(replay());
    block_thread.push_back(cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread0);
    process.push_back(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0);
    return wall.back();
  }
};

double replay_protocols(const Bench& b) {
  return orv::bench::validate_seconds(b.blocks.at(2000), b.utxos.at(2000), b.config);
}
double replay_plain(const Bench& b) {
  return orv::bench::validate_seconds(b.plain_blocks, b.plain_utxos, b.config);
}

// The protocol-heavy chain against the plain one at each thread count, alternated.
void protocol_cost(const Bench& b, const std::vector<unsigned>& thread_counts) {
  const Counts heavy = counts_of(b.blocks.at(2000));
  const Counts plain = counts_of(b.plain_blocks);
  std::printf("protocol chain: 2000 blocks, %zu transactions, %zu signatures; plain chain: %zu "
              "blocks, %zu transactions, %zu signatures\n",
              heavy.transactions, heavy.signatures, b.plain_blocks.size(), plain.transactions,
              plain.signatures);
  for (unsigned threads : thread_counts) {
    orv::chain::set_signature_check_threads(threads);
    Timed heavy_times, plain_times;
    const auto [protocols, spends] = orv::bench::alternated_medians(
        kRounds, [&] { return heavy_times([&] { return replay_protocols(b); }); },
        [&] { return plain_times([&] { return replay_plain(b); }); });
    std::printf("%u signature thread(s): every protocol %.3f s, plain spends %.3f s, ratio %.2f "
                "(target <= 1.30); load %s\n",
                threads, protocols, spends, protocols / spends, machine_load().c_str());
    using orv::bench::median_of;
    std::fprintf(stderr,
                 "  %u thread(s), medians: block thread's CPU every protocol %.3f s, plain %.3f s; "
                 "process CPU every protocol %.3f s, plain %.3f s\n",
                 threads, median_of(heavy_times.block_thread), median_of(plain_times.block_thread),
                 median_of(heavy_times.process), median_of(plain_times.process));
  }
  orv::chain::set_signature_check_threads(1);
}

// One chain's replay again and again, for a profiler to watch.
void repeat_one(const Bench& b, const std::string& which, unsigned threads, int times) {
  orv::chain::set_signature_check_threads(threads);
  const bool plain = which == "plain";
  Timed timed;
  for (int i = 0; i < times; ++i) {
    timed([&] { return plain ? replay_plain(b) : replay_protocols(b); });
  }
  using orv::bench::median_of;
  std::printf("%s chain, %u signature thread(s), medians of %d: %.3f s, block thread's CPU %.3f s, "
              "process CPU %.3f s; load %s\n",
              plain ? "plain" : "every protocol", threads, times, median_of(timed.wall),
              median_of(timed.block_thread), median_of(timed.process), machine_load().c_str());
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_every_protocol [--cost-only] [--threads=N,...]\n"
               "       bench_every_protocol --repeat=protocols|plain [--threads=N] [--times=N]\n"
               "  --cost-only  only the protocol chain against the plain one\n"
               "  --threads    signature thread counts of that comparison (default 1,8)\n"
               "  --repeat     replays one chain --times times (default 20), for a profiler\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool cost_only = false;
  std::string repeat;
  int times = 20;
  std::vector<unsigned> thread_counts{1, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cost-only") {
      cost_only = true;
    } else if (arg.starts_with("--repeat=")) {
      repeat = arg.substr(9);
      if (repeat != "protocols" && repeat != "plain") return usage();
    } else if (arg.starts_with("--times=")) {
      times = std::atoi(arg.c_str() + 8);
      if (times < 1) return usage();
    } else if (arg.starts_with("--threads=")) {
      thread_counts.clear();
      std::string rest = arg.substr(10);
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const int n = std::atoi(rest.substr(0, comma).c_str());
        if (n < 1 || n > 64) return usage();
        thread_counts.push_back(static_cast<unsigned>(n));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
      if (thread_counts.empty()) return usage();
    } else {
      return usage();
    }
  }
  orv::ScopedEnvironment env([](orv::Environment& e) {
    e.protocol_rules = orv::protocols::protocol_rules_provider();
    e.transaction_rules = orv::protocols::protocol_transaction_rules_provider();
  });
  std::printf("machine load (1, 5, 15 min): %s\n", machine_load().c_str());
  Bench& b = bench();
  if (!repeat.empty()) {
    repeat_one(b, repeat, thread_counts.back(), times);
    return 0;
  }
  protocol_cost(b, thread_counts);
  orv::chain::set_signature_check_threads(1);
  if (cost_only) return 0;

  const auto [m2000, m4000] = orv::bench::alternated_medians(
      kRounds, [&] { return orv::bench::validate_seconds(b.blocks.at(2000), b.utxos.at(2000), b.config); },
      [&] { return orv::bench::validate_seconds(b.blocks.at(4000), b.utxos.at(4000), b.config); });
  std::printf("validate_chain_from_genesis with every protocol's actions in every block: 2000 "
              "blocks %.3f s, 4000 blocks %.3f s, ratio %.2f (target <= 2.10)\n",
              m2000, m4000, m4000 / m2000);

  // The replay form's cost per block at the sampled heights (medians of alternated rounds),
  // fitted by least squares as a + b * height and summed over heights 1 .. 3999.
  std::vector<std::vector<double>> samples(kSampled.size());
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < kSampled.size(); ++i) {
      const size_t at = round % 2 == 0 ? i : kSampled.size() - 1 - i;
      samples[at].push_back(replayed_seconds_per_block(b, kSampled[at]));
    }
  }
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < kSampled.size(); ++i) {
    const double x = static_cast<double>(kSampled[i]);
    const double y = orv::bench::median_of(samples[i]);
    std::printf("replayed block rules at height %zu: %.1f ms per block\n", kSampled[i], y * 1e3);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double n = static_cast<double>(kSampled.size());
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  const double heights = 3999.0;
  const double replay_total = intercept * heights + slope * heights * (heights + 1) / 2;
  std::printf("replaying every protocol from genesis for each block of 4000 (extrapolated): %.0f s, "
              "%.0f times the carried state's %.3f s\n",
              replay_total, replay_total / m4000, m4000);
  return 0;
}
