// One `orvd init` against the floor of verifying the same signatures with libsecp256k1, at 1,
// 4 and 8 threads (ORV_SIGCHECK_THREADS for orvd, as many threads for the floor). The chain is
// the one of bench_mine_command: regtest, 2,000 blocks of 50 signed spends each, committed
// through the storage engine; `init` loads it once, one replay from genesis, whose cost is
// nearly all in its signatures. The floor verifies the chain's own keys, signatures and
// digests, parsed beforehand, against one shared context, the threads taking the next
// signature from a shared counter. Floor and init alternate round by round (each thread count
// in turn) so that drift hits both; the median round of each is compared ("ratio", target at
// most 1.1), in wall time and, since a loaded machine distorts wall time, in processor time
// too, with the machine's load average at the start and the end.
//
//     bench_init_signatures [--orvd=PATH] [--rounds=N] [--dir=DIR] [--before=PATH]
//
// (defaults: the build's orvd, 5 rounds, a scratch directory). A directory given with --dir
// is kept, and the chain in it is taken again by the next run instead of being built. With
// --before, a second orvd (an earlier build) takes its turn in every round as well, so that
// a change is measured against the same floor in the same run.

#include <secp256k1.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/records_json.h"
#include "config/load_config.h"
#include "records/hashing.h"
#include "protocols/protocol_rules_provider.h"
#include "seconds_of.h"
#include "spend_chain.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage_bench_fixture.h"
#include "util/environment.h"
#include "util/process_mode.h"

namespace {

using namespace orv;
using bench::Timing;

constexpr size_t kBlocks = 2000;
constexpr int kSpendsPerBlock = 50;
constexpr unsigned kThreadCounts[] = {1, 4, 8};

struct ParsedSignature {
  std::vector<uint8_t> key_bytes;
  std::vector<uint8_t> der;
  secp256k1_pubkey key;
  secp256k1_ecdsa_signature signature;
  chain::Hash32 digest;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

uint16_t u16_at(const chain::Bytes& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Every input signature of the chain, parsed as the floor needs it.
std::vector<ParsedSignature> signatures_of(const std::vector<chain::Block>& blocks) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  chain::UtxoSet coins;
  std::vector<ParsedSignature> out;
  for (const chain::Block& block : blocks) {
    for (const chain::Transaction& tx : block.transactions) {
      for (size_t i = 0; i < tx.inputs.size(); ++i) {
        auto spent = coins.find(tx.inputs[i].previous_output);
        if (spent == coins.end()) continue;  // a coinbase input
        const chain::Bytes& s = tx.inputs[i].signature_script;
        const size_t k = u16_at(s, 0);
        const size_t m = u16_at(s, k + 2);
        ParsedSignature p;
        p.key_bytes.assign(s.data() + 2, s.data() + 2 + k);
        p.der.assign(s.data() + k + 4, s.data() + k + 4 + m);
        if (secp256k1_ec_pubkey_parse(ctx, &p.key, s.data() + 2, k) != 1 ||
            secp256k1_ecdsa_signature_parse_der(ctx, &p.signature, s.data() + k + 4, m) != 1) {
          std::abort();
        }
        p.digest = chain::signature_hash(tx, i, spent->second.tx_out.script_pubkey).value();
        out.push_back(p);
        coins.erase(spent);
      }
      const chain::Hash32 txid = chain::compute_txid(tx);
      for (size_t vout = 0; vout < tx.outputs.size(); ++vout) {
        coins[chain::OutPoint{txid, static_cast<uint32_t>(vout)}] =
            chain::CoinRecord{tx.outputs[vout], 0, false};
      }
    }
  }
  secp256k1_context_destroy(ctx);
  return out;
}

Timing floor_seconds(const std::vector<ParsedSignature>& signatures, unsigned threads,
                     bool from_bytes) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
  const double seconds = bench::seconds_of([&] {
    auto verify = [&] {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < signatures.size();) {
        const ParsedSignature& p = signatures[i];
        secp256k1_pubkey key = p.key;
        secp256k1_ecdsa_signature signature = p.signature;
        if (from_bytes &&
            (secp256k1_ec_pubkey_parse(ctx, &key, p.key_bytes.data(), p.key_bytes.size()) != 1 ||
             secp256k1_ecdsa_signature_parse_der(ctx, &signature, p.der.data(), p.der.size()) != 1)) {
          failed.fetch_add(1);
        }
        if (secp256k1_ecdsa_verify(ctx, &signature, p.digest.data(), &key) != 1) failed.fetch_add(1);
      }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(verify);
    verify();
    for (std::thread& h : helpers) h.join();
  });
  const double cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
  secp256k1_context_destroy(ctx);
  if (failed.load() != 0) std::abort();
  return {seconds, cpu};
}

// The data directory keeps the signature results of earlier runs; each round removes them so
// that `init` verifies every signature, as the floor does.
Timing init_seconds(const std::string& orvd, const std::string& config_path,
                    const std::string& data_dir, unsigned threads) {
  std::filesystem::remove(orv::storage::data_dir_paths(data_dir).signature_cache);
  // Spawned directly, not through a shell, whose own start (several milliseconds here) is no
  // part of what `init` costs; posix_spawn does not copy this process's large memory map.
  std::vector<std::string> environment{"ORV_SIGCHECK_THREADS=" + std::to_string(threads)};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("ORV_SIGCHECK_THREADS=")) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = orvd, flag = "--config", config = config_path, command = "init";
  char* argv[] = {program.data(), flag.data(), config.data(), command.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const double cpu_before = bench::cpu_seconds(RUSAGE_CHILDREN);
  const double seconds = bench::seconds_of([&] {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "failed: %s --config %s init\n", orvd.c_str(), config_path.c_str());
      std::abort();
    }
  });
  posix_spawn_file_actions_destroy(&actions);
  return {seconds, bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
}

}  // namespace

int main(int argc, char** argv) {
  // The shipped regtest runs the on-chain protocols, so the chain is saved under their rules,
  // as the daemon that loads it runs them.
  {
    orv::Environment env;
    env.protocol_rules = orv::protocols::protocol_rules_provider();
    env.transaction_rules = orv::protocols::protocol_transaction_rules_provider();
    orv::install_environment(std::move(env));
  }
  std::string orvd = ORV_ORVD_PATH;
  int rounds = 5;
  std::string kept_dir;
  std::string before;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--orvd=")) {
      orvd = arg.substr(7);
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg.starts_with("--dir=")) {
      kept_dir = arg.substr(6);
    } else if (arg.starts_with("--before=")) {
      before = arg.substr(9);
    } else {
      std::fprintf(stderr, "usage: %s [--orvd=PATH] [--rounds=N] [--dir=DIR] [--before=PATH]\n",
                   argv[0]);
      return 1;
    }
  }
  set_cli_process_mode();  // the commit below finishes its maintenance inline

  bench::ScratchDir scratch;
  const std::filesystem::path dir = kept_dir.empty() ? scratch.path() : std::filesystem::path(kept_dir);
  std::filesystem::create_directories(dir);
  const std::string data_dir = (dir / "node").string();
  const bool built_before = !kept_dir.empty() && std::filesystem::exists(dir / "blocks.jsonl");
  std::string text = read_file(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  text = std::regex_replace(text, std::regex("(^|\n)data_dir = \"[^\"]*\""), "$1data_dir = \"" + data_dir + "\"");
  // Coinbases large enough to fund the chain's 50 spenders once the first ones mature.
  text = std::regex_replace(text, std::regex("\ninitial_subsidy_atoms = [0-9]+"), "\ninitial_subsidy_atoms = 5000000000");
  const std::string config_path = (dir / "regtest.toml").string();
  std::ofstream(config_path, std::ios::binary) << text;
  auto config = config::load_config(config_path);
  if (!config.ok() || config->node.data_dir != data_dir) std::abort();
  std::vector<chain::Block> blocks;
  if (built_before) {
    std::ifstream in(dir / "blocks.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);)
      blocks.push_back(chain::record_from_json_text<chain::Block>(line).value());
  } else {
    const test::ChainBuilder built = bench::spend_chain(*config, kBlocks, kSpendsPerBlock);
    if (!storage::save_chain(*config, test::in_memory_chain(built)).ok()) std::abort();
    blocks = built.blocks();
    if (!kept_dir.empty()) {
      std::ofstream out(dir / "blocks.jsonl", std::ios::binary);
      for (const chain::Block& b : blocks) out << chain::to_json_string(b) << '\n';
    }
  }
  const std::vector<ParsedSignature> signatures = signatures_of(blocks);
  init_seconds(orvd, config_path, data_dir, 1);  // warms the page cache for both sides

  const size_t counts = std::size(kThreadCounts);
  std::vector<std::vector<Timing>> floors(counts), parsed_floors(counts), inits(counts),
      befores(counts);
  const std::string load_at_start = bench::load_average();
  const bench::MachineTicks rounds_start = bench::machine_ticks();
  for (int round = 0; round < rounds; ++round) {
    for (size_t t = 0; t < counts; ++t) {
      floors[t].push_back(floor_seconds(signatures, kThreadCounts[t], true));
      inits[t].push_back(init_seconds(orvd, config_path, data_dir, kThreadCounts[t]));
      parsed_floors[t].push_back(floor_seconds(signatures, kThreadCounts[t], false));
      if (!before.empty()) befores[t].push_back(init_seconds(before, config_path, data_dir, kThreadCounts[t]));
    }
  }
  std::printf("%zu blocks, %zu signatures, medians of %d alternated rounds; load average %s at "
              "the start, %s at the end; processor time the host took back: %s\n",
              kBlocks, signatures.size(), rounds, load_at_start.c_str(), bench::load_average().c_str(),
              bench::stolen_share(rounds_start, bench::machine_ticks()).c_str());
  for (size_t t = 0; t < std::size(kThreadCounts); ++t) {
    const Timing floor = bench::median_timing(floors[t]);
    const Timing parsed = bench::median_timing(parsed_floors[t]);
    const Timing init = bench::median_timing(inits[t]);
    std::printf("threads %u: signature floor %.0f ms (verification alone %.0f ms); orvd init %.0f ms; "
                "ratio %.3fx (target <= 1.10x; %.3fx of verification alone); processor time: "
                "floor %.0f ms, init %.0f ms, ratio %.3fx\n",
                kThreadCounts[t], floor.wall * 1e3, parsed.wall * 1e3, init.wall * 1e3,
                init.wall / floor.wall, init.wall / parsed.wall, floor.cpu * 1e3, init.cpu * 1e3,
                init.cpu / floor.cpu);
    if (!before.empty()) {
      const Timing earlier = bench::median_timing(befores[t]);
      std::printf("           before: orvd init %.0f ms; ratio %.3fx; processor time %.0f ms, "
                  "ratio %.3fx\n",
                  earlier.wall * 1e3, earlier.wall / floor.wall, earlier.cpu * 1e3,
                  earlier.cpu / floor.cpu);
    }
  }
  return 0;
}
