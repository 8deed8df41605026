/*
 * Checks the JSON-RPC client, from choosing endpoints up to sending a signed transaction. The
 * first tests compare pure text functions with fixed tables. The EthereumRpc tests send real
 * requests to one HTTPS server process that the whole suite shares, and the path in the URL
 * selects a normal or a broken answer. What the server received is read back from its log files,
 * so a test has to look at the last record right after its own call.
 */
#include "desktop/external/ethereum_rpc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/external/ethereum_abi.h"
#include "desktop/external/ethereum_keys.h"
#include "eth_rpc_server_fixture.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::EthRpcServerProcess;

const std::string kToken = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
const std::string kVault = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
const std::string kHolder = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";

// Blank configured text adds nothing, while a real URL is trimmed and put before the built-in
// ones.
TEST(EthereumEndpoints, ConfiguredFirstTrimmedAndNeverTwice) {
  const auto& builtin = builtin_ethereum_rpc_endpoints();
  const std::vector<std::string> builtins(builtin.begin(), builtin.end());
  EXPECT_EQ(ethereum_rpc_endpoints(""), builtins);
  EXPECT_EQ(ethereum_rpc_endpoints("  \t"), builtins);
  std::vector<std::string> own{"https://node.example/rpc"};
  own.insert(own.end(), builtins.begin(), builtins.end());
  EXPECT_EQ(ethereum_rpc_endpoints("  https://node.example/rpc \n"), own);
  // A configured URL that is also built in moves to the front instead of appearing twice, so the
  // order 0, 1, 2 becomes 1, 0, 2. The list is written for exactly three built-in endpoints and
  // has to change with their number.
  std::vector<std::string> second_first{builtins[1], builtins[0], builtins[2]};
  EXPECT_EQ(ethereum_rpc_endpoints(" " + builtins[1]), second_first);
  for (const std::string& url : builtins) EXPECT_TRUE(url.starts_with("https://")) << url;
}

// The 0x prefix is stripped repeatedly, so 0x0x10 leaves 10, which is 16, and an empty remainder
// counts as 0. A capital X is not taken as a prefix and fails as a digit. Sixty-four f digits give
// 2^256 - 1, the largest value of a 256-bit word.
TEST(HexQuantity, Table) {
  struct Case {
    std::string text;
    std::string value;  // or the error
  };
  for (const Case& c : std::vector<Case>{{"0x", "0"}, {"", "0"}, {"0x0", "0"}, {"0xff", "255"}, {"0xFF", "255"},
                                         {"0x0x10", "16"}, {" 0x10 ", "16"}, {"ff", "255"},
                                         {"0x" + std::string(64, 'f'),
                                          "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
                                         {"0X10", "invalid digit found in string"},
                                         {"0x1g", "invalid digit found in string"},
                                         {"-0x1", "invalid digit found in string"}}) {
    Result<BigUint> got = parse_hex_quantity(c.text);
    EXPECT_EQ(got.ok() ? got->str() : got.error().full_text(), c.value) << c.text;
  }
}

class EthereumRpc : public ::testing::Test {
 protected:
  // The server lives for the whole suite, so its request log keeps growing from test to test.
  static void SetUpTestSuite() {
    // An entry under paths replaces the normal answer for that path. A path without an entry, such
    // as /, is answered from the chain data above it.
    nlohmann::json config = {
        {"chain_id", 1},
        {"gas_price", 20000000000ULL},
        {"nonces", {{kHolder, 9}}},
        {"tokens", {{kToken, {{kHolder, 1234567}}}}},
        {"reserves", {{kVault, {{"1", 777}}}}},
        {"paths",
         {{"/down", {{"http_status", 500}}},
          {"/err", {{"error", {{"code", -32000}, {"message", "nope"}}}}},
          {"/null", {{"result", nullptr}}},
          {"/number", {{"result", 7}}},
          {"/array", {{"body", "[1,2]"}}},
          {"/garbage", {{"body", "<html>busy</html>"}}},
          {"/chain5", {{"result", "0x5"}}},
          {"/hang", {{"hang", true}}}}},
    };
    server_ = new EthRpcServerProcess(config);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path = "/") { return server_->url(path); }
  // Tries the paths in the given order, each turned into a full URL of the shared server.
  static Result<std::string> call(const std::vector<std::string>& paths, std::string_view method = "eth_chainId",
                                  JsonRunnerLimits limits = {}) {
    std::vector<std::string> urls;
    for (const std::string& p : paths) urls.push_back(url(p));
    return ethereum_rpc_call_endpoints(urls, method, nlohmann::json::array(), limits);
  }
  // The "ok: " prefix keeps a successful result from being mistaken for an expected error text.
  static std::string text(const Result<std::string>& r) { return r.ok() ? "ok: " + *r : r.error().full_text(); }

  // Owned by the suite: it is set between SetUpTestSuite and TearDownTestSuite, and url() and
  // call() may be used only in that span.
  static inline EthRpcServerProcess* server_ = nullptr;
};

TEST_F(EthereumRpc, TheFirstTextResultIsReturnedAndEveryOtherAnswerMovesOn) {
  EXPECT_EQ(text(call({"/"})), "ok: 0x1");
  // The broken endpoint comes first, so getting 0x1 proves that the client went on to the next
  // one.
  for (const std::string& bad : {"/down", "/err", "/null", "/number", "/array", "/garbage"}) {
    EXPECT_EQ(text(call({bad, "/"})), "ok: 0x1") << bad;
  }
  // The request the endpoint saw.
  const nlohmann::json last = server_->records("requests.jsonl").back();
  EXPECT_EQ(last["method"], "eth_chainId");
  EXPECT_EQ(last["params"], nlohmann::json::array());
}

// The last endpoint's URL heads the detail and appears a second time where the inner message names
// it as well. The curl and no-JSON messages do not, so there it appears once.
TEST_F(EthereumRpc, WhenAllFailOnlyTheLastEndpointIsNamed) {
  struct Case {
    std::vector<std::string> paths;
    std::string last;
  };
  for (const Case& c : std::vector<Case>{
           {{"/err", "/null"}, url("/null") + ": Ethereum RPC " + url("/null") + " answered without a text result"},
           {{"/null", "/err"}, url("/err") + ": Ethereum RPC " + url("/err") + R"( error: {"code":-32000,"message":"nope"})"},
           {{"/err", "/down"}, url("/down") + ": PowerShell command failed: curl: (22) The requested URL returned error: 500\n"},
           {{"/array"}, url("/array") + ": Ethereum RPC " + url("/array") + " answered without a text result"},
           {{"/garbage"}, url("/garbage") + ": PowerShell returned no JSON. stdout='<html>busy</html>' stderr=''"},
       }) {
    EXPECT_EQ(text(call(c.paths)), "all Ethereum RPC endpoints failed: " + c.last);
  }
  // An empty list is an error of its own kind, since there is no last endpoint to name.
  EXPECT_EQ(text(ethereum_rpc_call_endpoints({}, "eth_chainId", nlohmann::json::array())),
            "all Ethereum RPC endpoints failed: no endpoint");
}

// The hanging endpoint uses up its whole limit and / still answers, so the limit has to apply to
// each endpoint, not to the list as a whole.
TEST_F(EthereumRpc, AHangingEndpointIsGivenUpAtTheTimeLimit) {
  // Generous for the endpoint that answers, on a loaded machine too.
  EXPECT_EQ(text(call({"/hang", "/"}, "eth_chainId", {5000ms, kJsonRunnerOutputLimit})), "ok: 0x1");
}

TEST_F(EthereumRpc, PlainHttpIsNeverSpoken) {
  // The URL is trimmed before it is checked, so the message shows it without the spaces.
  EXPECT_EQ(text(ethereum_rpc_call(" http://127.0.0.1:1/ ", "eth_chainId", nlohmann::json::array())),
            "Ethereum RPC URL must use https: http://127.0.0.1:1/");
  // Cuts the https scheme and host off the server's URL and keeps the port, so the plain URL
  // points at a port that really listens.
  const std::string http = "http://127.0.0.1:" + url("").substr(std::string("https://127.0.0.1:").size());
  EXPECT_EQ(text(ethereum_rpc_call_endpoints({http}, "eth_chainId", nlohmann::json::array())),
            "all Ethereum RPC endpoints failed: " + http + ": Ethereum RPC URL must use https");
}

TEST_F(EthereumRpc, TheReportedChainIdMustBeTheBooks) {
  EXPECT_TRUE(check_ethereum_chain_id(url("/"), 1).ok());
  // The answer 0x5 is parsed to 5 and compared with the expected 1.
  Result<void> wrong = check_ethereum_chain_id(url("/chain5"), 1);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().full_text(), "Ethereum RPC reports chain id 5; the wallet book expects 1");
}

TEST_F(EthereumRpc, BalanceAndReserveCalls) {
  Result<BigUint> balance = erc20_balance_of(url("/"), kToken, kHolder);
  ASSERT_TRUE(balance.ok()) << balance.error().full_text();
  EXPECT_EQ(*balance, 1234567);
  // The log's last record is the balance request only as long as no other call is made in between.
  const nlohmann::json balance_call = server_->records("requests.jsonl").back()["params"];
  EXPECT_EQ(balance_call[1], "latest");
  EXPECT_EQ(balance_call[0]["to"], kToken);
  // Call data is the 4-byte selector and one 32-byte word: 24 zeros and the 40 address digits make
  // 64. The address keeps its mixed case here because the text is compared as sent.
  EXPECT_EQ(balance_call[0]["data"], "0x70a08231" + std::string(24, '0') + kHolder.substr(2));
  Result<BigUint> reserve = vault_reserve_of(url("/"), kVault, 1);
  ASSERT_TRUE(reserve.ok()) << reserve.error().full_text();
  EXPECT_EQ(*reserve, 777);
  const nlohmann::json reserve_call = server_->records("requests.jsonl").back()["params"][0];
  // The reserve index 1 is padded with 63 zeros to a full word.
  EXPECT_EQ(reserve_call["data"], "0x" + hex_encode(vault_reserve_of_selector().data(), 4) + std::string(63, '0') + "1");
  EXPECT_EQ(vault_reserve_of(url("/"), "0x12", 0).error().full_text(), "invalid Ethereum address");
}

TEST_F(EthereumRpc, ASignedTransactionReachesTheNodeDecodable) {
  std::string key;
  for (int i = 0; i < 32; ++i) key += "46";
  Result<std::string> nonce_text = ethereum_rpc_call(url("/"), "eth_getTransactionCount", nlohmann::json::array({kHolder, "pending"}));
  ASSERT_TRUE(nonce_text.ok()) << nonce_text.error().full_text();
  Result<BigUint> nonce = parse_hex_quantity(*nonce_text);
  ASSERT_TRUE(nonce.ok());
  Result<std::vector<uint8_t>> data = encode_erc20_transfer(kHolder, 5);
  ASSERT_TRUE(data.ok());
  // The ether value is 0 because the 5 token units travel in the call data, and the recipient of
  // the transaction is the token contract.
  Result<std::vector<uint8_t>> tx = sign_ethereum_transaction(key, 1, nonce->convert_to<uint64_t>(),
                                                              BigUint("20000000000"), 60000, kToken, 0, *data);
  ASSERT_TRUE(tx.ok());
  Result<std::string> hash = ethereum_rpc_call(url("/"), "eth_sendRawTransaction", nlohmann::json::array({"0x" + hex_encode(*tx)}));
  ASSERT_TRUE(hash.ok()) << hash.error().full_text();
  // A transaction hash is 32 bytes, so its text is 0x plus 64 digits.
  EXPECT_EQ(hash->size(), 66u);
  const std::vector<nlohmann::json> sent = server_->records("raw_transactions.jsonl");
  ASSERT_FALSE(sent.empty());
  const nlohmann::json& last = sent.back();
  EXPECT_EQ(last["nonce"], nonce->convert_to<uint64_t>());
  EXPECT_EQ(last["gas"], 60000);
  EXPECT_EQ(last["to"], "0xdac17f958d2ee523a2206206994597c13d831ec7");
  EXPECT_EQ(last["data"], "0x" + hex_encode(*data));
  // With replay protection v is 35 or 36 plus twice the chain id, so chain 1 gives 37 or 38.
  EXPECT_TRUE(last["v"] == 37 || last["v"] == 38) << last["v"];
}

}  // namespace
}  // namespace orv::desktop
