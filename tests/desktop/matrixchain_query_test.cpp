/*
 * Follows the VUK token figures from raw chain storage to the texts on screen: the BLAKE2b hash,
 * the storage key, the decoder, the query over several endpoints and the frame steps that schedule
 * it. `le_hex` builds storage records from plain numbers, and `EthRpcServerProcess` serves them,
 * or a chosen failure for each path, over loopback. `LoopbackQueryServices` runs the real query on
 * a detached thread, so a test has to wait for `answered` before it runs the step that takes the
 * result.
 */
#include "desktop/external/matrixchain_query.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "desktop/app/frame_logic.h"
#include "desktop/base/detached.h"

#include "desktop/external/blake2b.h"
#include "eth_rpc_server_fixture.h"

namespace orv::desktop {
namespace {

// `length` is the digest size in bytes, so the hex text is twice as long. BLAKE2b mixes the size
// into its starting state, so the 16-byte digest of "abc" is not the beginning of its 64-byte
// digest.
std::string blake(std::string_view text, size_t length) {
  return hex_encode(blake2b(reinterpret_cast<const uint8_t*>(text.data()), text.size(), length));
}

TEST(Blake2b, KnownAnswers) {
  EXPECT_EQ(blake("abc", 64),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1"
            "925ab92386edd4009923");
  EXPECT_EQ(blake("abc", 16), "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(blake("", 16), "cae66941d9efbd404e4d88758ea67670");
  EXPECT_EQ(blake("", 64),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448b7"
            "55d56f701afe9be2ce");
  // Exactly one block and one byte over it: the final flag goes on the right block.
  EXPECT_EQ(blake(std::string(128, 'a'), 16), "1271d28e731afb57bdfba6bdaf3501be");
  // The first 128 bytes must be compressed as an ordinary block here, and the single byte left
  // over as the final one.
  EXPECT_EQ(blake(std::string(129, 'a'), 16), "68b7bafbad5055c4ebe6eb170a0f8524");
}

TEST(MatrixchainKey, TokenStorageKeyIsBuiltFromItsIds) {
  const std::string& key = vuk_token_storage_key();
  EXPECT_EQ(key,
            "0xfa7484c926e764ee2a64df96876c814599971b5749ac43e0235e41b0d378691884fc0f7cf200fdee9785e65b2cef05e34711000000"
            "00000000000000000000003ba80a3778f04ebf45e806d19a05202501000000000000000000000000000000");
  // `0x` and 96 bytes of two hex digits each.
  EXPECT_EQ(key.size(), 2u + 192u);
}

// Little-endian bytes of `value`, `count` of them, as hex.
std::string le_hex(u128 value, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // The lowest byte comes first and bits above `count` bytes are dropped. `count` must not
    // exceed 16, as a shift by 128 or more is undefined for a 128-bit value.
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    out += hex_encode(&b, 1);
  }
  return out;
}

TEST(MatrixchainDecode, SupplyAsCompactAndInfusionAsU128) {
  // Stored as a SCALE compact number: the value times 4, with the mode in the two low bits. In
  // mode 2 that makes 416,000,002, which `le_hex` writes as 02a8cb18.
  const u128 supply = 104'000'000;
  const u128 per_token = 2'500'000'000'000'000ULL;  // 0.0025 ENJ
  // A record shaped like the chain's: small fields around a mode-2 compact supply and a
  // 16-byte infusion.
  const std::string storage = "0x0102" + le_hex(supply * 4 + 2, 4) + "00" + le_hex(per_token, 16) + "0400";
  VukTokenStorage decoded = decode_vuk_token_storage(storage);
  EXPECT_EQ(decoded.supply, supply);
  ASSERT_TRUE(decoded.infusion_per_token);
  EXPECT_EQ(*decoded.infusion_per_token, per_token);
  // The first text is the initial supply less the current one: 105,000,000 - 104,000,000 =
  // 1,000,000. The third is supply times infusion: 104,000,000 * 0.0025 = 260,000 ENJ, where 1 ENJ
  // is 10^18 units.
  const MatrixchainFigures figures = vuk_token_figures(decoded, Instant{});
  EXPECT_EQ(figures.texts[0], "1,000,000 VUK");
  EXPECT_EQ(figures.texts[1], "104,000,000 VUK");
  EXPECT_EQ(figures.texts[3], "0.002500 ENJ/VUK");
  EXPECT_EQ(figures.texts[2], "260,000 ENJ");
  EXPECT_EQ(figures.error, "Matrixchain RPC fetched directly; decoded VUK Token supply and per-token ENJ infusion");
}

TEST(MatrixchainDecode, WindowsAndFallbacks) {
  struct Case {
    std::string storage;
    u128 supply;
    std::optional<u128> infusion;
  };
  const u128 initial = kVukTokenInitialSupply;
  // In the mode 3 row, 0x13 is 4 * 4 + 3: the low bits give the mode and the upper six bits the
  // byte count less 4, so 8 bytes follow. In the "zz" row the four bytes of the compact number
  // must join up again once the bad pair is dropped.
  for (const Case& c : std::vector<Case>{
           // Nothing in either window.
           {"0x00010203", initial, std::nullopt},
           // The initial supply itself lies outside the window; the fallback is the same number.
           {"0x" + le_hex(initial * 4 + 2, 4), initial, std::nullopt},
           // Two supplies: the larger wins whichever comes first; two infusions: the smaller.
           {"0x" + le_hex(3'000'000 * 4 + 2, 4) + le_hex(2'000'000 * 4 + 2, 4), 3'000'000, std::nullopt},
           {"0x" + le_hex(2'000'000ULL * 4 + 2, 4) + "0000" + le_hex(3'000'000 * 4 + 2, 4), 3'000'000, std::nullopt},
           {"0x" + le_hex(u128(9) * 1'000'000'000'000'000'000ULL / 10, 16) + le_hex(2'000'000'000'000'000ULL, 16),
            initial, 2'000'000'000'000'000ULL},
           // Mode 3 (here eight bytes after the mode byte); the top of the window is inside.
           {"0x13" + le_hex(1'000'000'000'000'000'000ULL, 8), initial, 1'000'000'000'000'000'000ULL},
           // Pairs that are not bytes are skipped and a last odd digit ignored.
           {"0x" + le_hex(5'000'000 * 4 + 2, 4).substr(0, 4) + "zz" + le_hex(5'000'000 * 4 + 2, 4).substr(4) + "7", 5'000'000,
            std::nullopt},
       }) {
    VukTokenStorage decoded = decode_vuk_token_storage(c.storage);
    EXPECT_EQ(decoded.supply, c.supply) << c.storage;
    EXPECT_EQ(decoded.infusion_per_token, c.infusion) << c.storage;
  }
  // No bytes at all: the supply falls back to the initial one, so the difference is 0, and a
  // missing infusion is shown as 0 rather than left blank.
  const MatrixchainFigures empty = vuk_token_figures(decode_vuk_token_storage("0x"), Instant{});
  EXPECT_EQ(empty.texts[0], "0 VUK");
  EXPECT_EQ(empty.texts[1], "105,000,000 VUK");
  EXPECT_EQ(empty.texts[3], "0 ENJ/VUK");
}

TEST(MatrixchainQuery, EndpointsAreTriedInTurnAndTheLastFailureIsShown) {
  using namespace std::chrono_literals;
  const std::string storage = "0x0102" + le_hex(104'000'000 * 4 + 2, 4) + "00" + le_hex(2'500'000'000'000'000ULL, 16);
  // A path without an entry, such as "/", answers with `storage`; the listed ones each fail in
  // their own way.
  testing::EthRpcServerProcess server(nlohmann::json{
      {"storage", storage},
      {"paths",
       {{"/down", {{"http_status", 503}}},
        {"/err", {{"error", {{"code", 1}}}}},
        {"/empty", {{"result", "0x"}}},
        {"/blank", {{"result", "  "}}},
        {"/null", {{"result", nullptr}}},
        {"/hang", {{"hang", true}}}}}});
  // Takes the list by value, so rewriting the paths into URLs leaves the caller's table unchanged.
  auto urls = [&](std::vector<std::string> paths) {
    for (std::string& p : paths) p = server.url(p);
    return paths;
  };
  for (const std::string& first : {"/down", "/err", "/empty", "/null", "/hang"}) {
    // The shorter time limit is there for "/hang", which the query must give up on before it can
    // reach "/".
    WorkerOutcome<MatrixchainFigures> got = query_vuk_token_figures(urls({first, "/"}), {5000ms, kJsonRunnerOutputLimit});
    // The text after `<<` is evaluated only when the assertion fails, so reading the
    // `WorkerFailure` there cannot throw on a success.
    ASSERT_TRUE(std::holds_alternative<MatrixchainFigures>(got)) << first << ": " << std::get<WorkerFailure>(got).text;
    const MatrixchainFigures& figures = std::get<MatrixchainFigures>(got);
    EXPECT_EQ(figures.texts[1], "104,000,000 VUK");
    EXPECT_EQ(figures.texts[3], "0.002500 ENJ/VUK");
    EXPECT_TRUE(figures.fetched_at.has_value());
  }
  // The last recorded request is the one to "/" in the final round, as it is tried after the
  // failing path.
  const nlohmann::json request = server.records("requests.jsonl").back();
  EXPECT_EQ(request["method"], "state_getStorage");
  EXPECT_EQ(request["params"], nlohmann::json::array({vuk_token_storage_key()}));

  struct Case {
    std::vector<std::string> paths;
    std::string failure;
  };
  // Only the last endpoint's failure is reported, under its own URL. Two blanks count as empty
  // storage, while a JSON null counts as no result. An HTTP 503 arrives as curl's exit code 22, so
  // its text is wrapped as a failed command.
  for (const Case& c : std::vector<Case>{
           {{"/", "/empty"}, ""},  // the first answers: no failure at all
           {{"/down", "/empty"}, server.url("/empty") + " returned empty VUK token storage"},
           {{"/empty", "/blank"}, server.url("/blank") + " returned empty VUK token storage"},
           {{"/empty", "/null"}, server.url("/null") + " returned no result"},
           {{"/null", "/err"}, server.url("/err") + R"( returned error: {"code":1})"},
           {{"/err", "/down"}, server.url("/down") + " failed: PowerShell command failed: curl: (22) The requested URL "
                                                     "returned error: 503\n"},
       }) {
    WorkerOutcome<MatrixchainFigures> got = query_vuk_token_figures(urls(c.paths));
    if (c.failure.empty()) {
      EXPECT_TRUE(std::holds_alternative<MatrixchainFigures>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<WorkerFailure>(got)) << c.failure;
      EXPECT_EQ(std::get<WorkerFailure>(got).text, c.failure);
    }
  }
}

// The frame logic's own schedule with the real query on a thread, against loopback endpoints.
class LoopbackQueryServices : public FrameServices {
 public:
  // These do nothing, so the frame steps under test can start no work besides the query.
  void start_wallet_snapshot_reader(DesktopApp&, Instant) override {}
  void spawn_sync_repair_worker(const std::string&, uint8_t) override {}
  void start_ethereum_balance_refresh(DesktopApp&) override {}
  bool start_matrixchain_query(Sender<WorkerOutcome<MatrixchainFigures>> sender) override {
    ++started;
    // Shared with the thread's function, so the promise outlives this call. The future is taken
    // before the thread starts, and it replaces the one of the query before.
    auto answered = std::make_shared<std::promise<void>>();
    answer_ = answered->get_future();
    // The thread gets its own copy of `endpoints`, because a test assigns a new list between
    // queries.
    return spawn_detached(
               [endpoints = endpoints, answered](Sender<WorkerOutcome<MatrixchainFigures>> out) {
                 // The outcome is sent before the promise is set, so once `answered` returns true
                 // the receiver already has it.
                 out.send(query_vuk_token_figures(endpoints));
                 answered->set_value();
               },
               std::move(sender))
        .ok();
  }
  // Until the latest query has sent its answer.
  bool answered() { return answer_.wait_for(std::chrono::minutes(2)) == std::future_status::ready; }

  std::vector<std::string> endpoints;
  int started = 0;

 private:
  // Has no state to wait on until a query has been started, so `answered` may be called only after
  // `started` has grown.
  std::future<void> answer_;
};

// Runs one named step instead of a whole frame, so a test can choose the time of each step. A name
// that no step has fails the test rather than passing without having run anything.
void run_step(std::string_view name, DesktopApp& app, FrameServices& services, Instant now) {
  for (const FrameStep& step : frame_steps()) {
    if (step.name == name) {
      FrameEnv env{app, services, now};
      step.run(env);
      return;
    }
  }
  FAIL() << "no frame step " << name;
}

TEST(MatrixchainQuery, RunsOnMainnetOnlyAtMostEveryFiveMinutesAndKeepsFiguresOnFailure) {
  const std::string storage = "0x0102" + le_hex(104'000'000 * 4 + 2, 4) + "00" + le_hex(2'500'000'000'000'000ULL, 16);
  testing::EthRpcServerProcess server(
      nlohmann::json{{"storage", storage}, {"paths", {{"/down", {{"http_status", 503}}}, {"/empty", {{"result", "0x"}}}}}});
  LoopbackQueryServices services;
  services.endpoints = {server.url("/down"), server.url("/")};
  DesktopApp app;
  // An hour past the epoch leaves room to step back 300 s without going below zero.
  const Instant start = Instant{} + std::chrono::hours(1);
  app.last_snapshot_at = start + std::chrono::hours(10);
  // Exactly 300 s old, so a query is due from the start and only the network name can hold it back
  // in the loop below.
  app.last_matrixchain_query_at = instant_before(start, std::chrono::seconds(300));
  auto periodic = [&](std::chrono::seconds at) { run_step("periodic work", app, services, start + at); };
  auto apply = [&](std::chrono::seconds at) { run_step("matrixchain and loop sound", app, services, start + at); };

  for (const char* network : {"testnet", "regtest", ""}) {
    app.snapshot.network = network;
    periodic(std::chrono::seconds(0));
    EXPECT_EQ(services.started, 0) << network;
  }
  // The capital letter is deliberate input: the network name must match whatever its case.
  app.snapshot.network = "Mainnet";
  periodic(std::chrono::seconds(0));
  ASSERT_EQ(services.started, 1);
  periodic(std::chrono::seconds(1));  // one in flight at a time
  EXPECT_EQ(services.started, 1);
  // Waits for the thread, since applying earlier could find no outcome yet and leave the query
  // marked as running.
  ASSERT_TRUE(services.answered());
  apply(std::chrono::seconds(1));
  EXPECT_FALSE(app.matrixchain_query_running);
  EXPECT_EQ(app.matrixchain_figures.texts[0], "1,000,000 VUK");
  EXPECT_EQ(app.matrixchain_figures.texts[1], "104,000,000 VUK");
  EXPECT_EQ(app.matrixchain_figures.error,
            "Matrixchain RPC fetched directly; decoded VUK Token supply and per-token ENJ infusion");

  // The interval counts from the start of the query at 0 s, not from its result applied at 1 s:
  // 299 s is too early, and 300 s is enough.
  periodic(std::chrono::seconds(299));
  EXPECT_EQ(services.started, 1);
  // Both endpoints now fail, so the second query ends in a `WorkerFailure` that names "/empty",
  // the last one tried.
  services.endpoints = {server.url("/down"), server.url("/empty")};
  periodic(std::chrono::seconds(300));
  ASSERT_EQ(services.started, 2);
  ASSERT_TRUE(services.answered());
  apply(std::chrono::seconds(301));
  // A failure replaces only the error text; the supply from the first query stays on screen.
  EXPECT_EQ(app.matrixchain_figures.texts[1], "104,000,000 VUK");
  EXPECT_EQ(app.matrixchain_figures.error,
            "Matrixchain RPC fetch failed: " + server.url("/empty") + " returned empty VUK token storage");
}

}  // namespace
}  // namespace orv::desktop
