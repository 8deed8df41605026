// The Ethereum workers against the loopback HTTPS JSON-RPC server: what they sign is decoded by
// the server and compared field by field. The server's failing endpoints make the client try
// the built-in public endpoints next; those are sent to a closed loopback proxy so that no
// request leaves the machine.

#include "desktop/external/ethereum_workers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "desktop/base/formatters.h"
#include "desktop/external/ethereum_abi.h"
#include "desktop/external/ethereum_wallet_book.h"
#include "eth_rpc_server_fixture.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using nlohmann::json;
using testing::EthRpcServerProcess;

const std::string kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kFrom = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
// These addresses and the vault ones below repeat a single digit, so swapped arguments show up at
// once in the call data, and letter case plays no part.
const std::string kTo[3] = {"0x1111111111111111111111111111111111111111", "0x2222222222222222222222222222222222222222",
                            "0x3333333333333333333333333333333333333333"};
const std::string kUsdt = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
const std::string kUsdc = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
const std::string kUsdvToken = "0x4444444444444444444444444444444444444444";
const std::string kUsdvVault = "0x5555555555555555555555555555555555555555";
const std::string kXauvToken = "0x6666666666666666666666666666666666666666";
const std::string kXauvVault = "0x7777777777777777777777777777777777777777";
const std::string kXaut = "0x68749665FF8D2d112Fa859AA293F07A622782F38";

// The built-in public endpoints meet a closed loopback port instead of the network.
class NoOutsideTraffic {
 public:
  // Sets both spellings because programs differ in which one they read, and replaces values
  // already present. The no_proxy pair keeps the loopback server reachable directly; without it
  // the test requests would go to the closed port too.
  NoOutsideTraffic() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
  }
  // The variables are removed, not put back, so later tests in the process start without them.
  ~NoOutsideTraffic() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
  }
};

// Builds one 32-byte call data word from a number: 10,000,000 is 989680 in hex, so 58 zeros go
// before it. A 64-bit value has at most 16 digits, so the padding count cannot go below zero.
std::string word(uint64_t value) {
  std::string hex = fmt::format("{:x}", value);
  return std::string(64 - hex.size(), '0') + hex;
}
// An address has 40 digits and needs 24 zeros. A call such as word(0) still picks the number
// version, since an integer conversion ranks before building a string.
std::string word(const std::string& address) { return std::string(24, '0') + ascii_lower(address.substr(2)); }
std::string selector(const AbiSelector& s) { return hex_encode(s.data(), s.size()); }

// The key is in the clear and the sealed text is empty, as in an unlocked wallet.
EthereumWalletEntry wallet() { return {kFrom, kKey, "main", 1, ""}; }

class EthereumWorkers : public ::testing::Test {
 protected:
  // Replaces a running server with one using the new config. The records start afresh with it.
  void start(json config) { server_.emplace(config); }
  // Returns all transactions the current server has recorded, not just those of the last call, so
  // counts add up within a test.
  std::vector<json> raw() const { return server_->records("raw_transactions.jsonl"); }
  // A token asset other than ether gets kUsdt as its contract, whichever token it is. The contract
  // stays unset for ether.
  EthereumSendRequest send(std::vector<EthereumSendRow> rows, EthereumAsset asset = kAssetEth) const {
    EthereumSendRequest r;
    r.rpc_url = server_->url("/");
    r.wallet = wallet();
    r.rows = std::move(rows);
    r.asset = asset;
    if (asset != kAssetEth) r.token_contract = kUsdt;
    return r;
  }
  // Chooses contracts by kind only: the gold assets get the XAUV token and vault with kXaut, the
  // others the USDV pair with kUsdt. A USDC request therefore also carries kUsdt as its reference
  // contract.
  VaultRequest vault(bool melt, EthereumAsset reference, std::string amount) const {
    VaultRequest r;
    r.rpc_url = server_->url("/");
    r.wallet = wallet();
    r.melt = melt;
    r.reference_asset = reference;
    r.amount_text = std::move(amount);
    r.receiver_text = kTo[0];
    const bool gold = reference == kAssetXaut || reference == kAssetPaxg;
    r.own_token_contract = gold ? kXauvToken : kUsdvToken;
    r.vault_contract = gold ? kXauvVault : kUsdvVault;
    r.reference_contract = gold ? kXaut : kUsdt;
    return r;
  }
  // Declared before server_, so the proxy settings are in place before a server starts and stay
  // until it has stopped.
  NoOutsideTraffic no_outside_;
  std::optional<EthRpcServerProcess> server_;
};

TEST_F(EthereumWorkers, ThreeRowEtherSendUsesConsecutiveNonces) {
  // The server reports 7 as the next nonce, so the three rows must use 7, 8 and 9.
  start({{"chain_id", 1}, {"nonces", {{ascii_lower(kFrom), 7}}}});
  Result<EthSendBroadcast> sent = send_ethereum_transactions(send({{kTo[0], "1"}, {kTo[1], "0.5"}, {kTo[2], "2"}}));
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  const std::vector<json> txs = raw();
  ASSERT_EQ(txs.size(), 3u);
  // One ether is 10^18 wei. The largest value here, 2 * 10^18, still fits in 64 bits.
  const uint64_t values[3] = {1'000'000'000'000'000'000, 500'000'000'000'000'000, 2'000'000'000'000'000'000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(txs[i]["nonce"], 7 + i);
    EXPECT_EQ(txs[i]["to"], ascii_lower(kTo[i]));
    EXPECT_EQ(txs[i]["value"].get<uint64_t>(), values[i]);
    EXPECT_EQ(txs[i]["gas"], kEthTransferGasLimit);
    // Neither the request nor the config names a price, so this is what the server reports by
    // itself.
    EXPECT_EQ(txs[i]["gas_price"].get<uint64_t>(), 20'000'000'000u);
    EXPECT_EQ(txs[i]["data"], "0x");
    // Both values belong to chain id 1: 35 + 2 * 1 = 37, or 38 for the other signature parity.
    EXPECT_TRUE(txs[i]["v"] == 37 || txs[i]["v"] == 38) << txs[i]["v"];
  }
  ASSERT_EQ(sent->tx_hashes.size(), 3u);
  EXPECT_TRUE(sent->error.empty());
  EXPECT_EQ(sent->message, "Broadcast 3 Ethereum transaction(s): " + shorten_middle_trimmed(sent->tx_hashes[0]) + ", " +
                               shorten_middle_trimmed(sent->tx_hashes[1]) + ", " +
                               shorten_middle_trimmed(sent->tx_hashes[2]));
}

TEST_F(EthereumWorkers, TokenTransferCallDataAndTypedGasPrice) {
  start({{"chain_id", 1}});
  EthereumSendRequest r = send({{kTo[1], "1"}}, kAssetUsdt);
  // A typed price is in gwei and replaces the server's: 1.5 gwei is 1,500,000,000 wei.
  r.gas_price_text = "1.5";
  Result<EthSendBroadcast> sent = send_ethereum_transactions(r);
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  const std::vector<json> txs = raw();
  ASSERT_EQ(txs.size(), 1u);
  // The transaction goes to the token contract with no ether. The real recipient is the first word
  // of the call data, and one token with 6 decimals is the amount 1,000,000 in the second.
  EXPECT_EQ(txs[0]["to"], ascii_lower(kUsdt));
  EXPECT_EQ(txs[0]["value"], 0);
  EXPECT_EQ(txs[0]["gas"], kTokenTransferGasLimit);
  EXPECT_EQ(txs[0]["gas_price"].get<uint64_t>(), 1'500'000'000u);
  EXPECT_EQ(txs[0]["data"], "0xa9059cbb" + word(kTo[1]) + word(1'000'000));
}

TEST_F(EthereumWorkers, MintIsApproveThenInfuseAndMeltIsOneCall) {
  // The approve takes nonce 3 and the infuse 4. The order matters because the vault can draw the
  // tokens only after the allowance exists.
  start({{"chain_id", 1}, {"nonces", {{ascii_lower(kFrom), 3}}}});
  Result<EthVaultBroadcast> minted = run_vault_operation(vault(false, kAssetUsdt, "10"));
  ASSERT_TRUE(minted.ok()) << minted.error().full_text();
  std::vector<json> txs = raw();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0]["to"], ascii_lower(kUsdt));
  EXPECT_EQ(txs[0]["gas"], kApproveGasLimit);
  EXPECT_EQ(txs[0]["nonce"], 3);
  // The allowance names the vault as spender and covers exactly the minted amount, 10 * 10^6.
  EXPECT_EQ(txs[0]["data"], "0x095ea7b3" + word(kUsdvVault) + word(10'000'000));
  EXPECT_EQ(txs[1]["to"], ascii_lower(kUsdvVault));
  EXPECT_EQ(txs[1]["gas"], kInfuseGasLimit);
  EXPECT_EQ(txs[1]["nonce"], 4);
  // The words are the reference index, the amount and the receiver, in that order.
  EXPECT_EQ(txs[1]["data"], "0x" + selector(vault_infuse_selector()) + word(0) + word(10'000'000) + word(kTo[0]));
  ASSERT_EQ(minted->tx_hashes.size(), 2u);
  EXPECT_TRUE(minted->message.starts_with("stablecoin mint broadcast 2 Ethereum transaction(s): ")) << minted->message;

  Result<EthVaultBroadcast> melted = run_vault_operation(vault(true, kAssetXaut, "1.5"));
  ASSERT_TRUE(melted.ok()) << melted.error().full_text();
  txs = raw();
  // The records still hold the two mint transactions, so a count of three means that the melt sent
  // one, with no approve before it.
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[2]["to"], ascii_lower(kXauvVault));
  EXPECT_EQ(txs[2]["gas"], kMeltGasLimit);
  // XAUV's 18 decimals, not XAUt's 6: 1.5 is 15 followed by 17 zeros.
  EXPECT_EQ(txs[2]["data"], "0x" + selector(vault_melt_selector()) + word(1) + word(1'500'000'000'000'000'000) +
                                word(kTo[0]));
  // The wording says stablecoin for the gold vault as well.
  EXPECT_TRUE(melted->message.starts_with("stablecoin melt broadcast 1 Ethereum transaction(s): "));
}

TEST_F(EthereumWorkers, RefreshFillsTheTextsAndMarksWhatIsNotConfigured) {
  // The second reserve is given a value that is not a number, which makes that one read fail while
  // the others succeed.
  start({{"balances", {{kFrom, 1'500'000'000'000'000'000}}},
         {"tokens",
          {{kUsdt, {{kFrom, 2'500'000}}}, {kUsdc, {{kFrom, 1}}}, {kUsdvToken, {{kFrom, 7'000'000}}},
           {"0xdB25f211AB05b1c97D595516F45794528a807ad8", {{kFrom, 1'500'000}}}}},
         {"reserves", {{kUsdvVault, {{"0", 5'000'000}, {"1", "not a number"}}}}}});
  EthereumBalanceRequest r;
  r.rpc_url = server_->url("/");
  // The address is asked for in lower case while the config spells it in mixed case, so the
  // balance found shows that spelling does not matter.
  r.address = ascii_lower(kFrom);
  r.contracts = {kUsdt, kUsdc, kUsdvToken, kUsdvVault, "0x1aBaEA1f7C830bD89Acc67eC4Af516284b1bC33c",
                 "0xdB25f211AB05b1c97D595516F45794528a807ad8", "", "", "0x45804880De22913dAFE09f4980848ECE6EcbAf78",
                 kXaut, "abc", ""};
  Result<EthereumBalances> b = refresh_ethereum_balances(r);
  ASSERT_TRUE(b.ok()) << b.error().full_text();
  // Text 0 is the ether balance. Each family then takes five texts: two reference tokens, the own
  // token and two vault reserves. The 1,500,000 units in text 7 show as 15000 because that token
  // has 2 decimals. A dash stands for an empty contract or, like abc, one that is no address. The
  // last three texts are one note for each vault.
  const std::array<std::string, 19> expected = {
      "1.5",
      "2.5", "0.000001", "7", "5", "unavailable",  // the failed reserve is not shown as zero
      "0", "15000", "-", "-", "-",
      "0", "0", "-", "-", "-",
      "", "EURV contracts not configured", "XAUV contracts not configured"};
  // Text 16 is left to the prefix check below, because it ends in the error's own wording.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(b->texts[i], expected[i]) << "text " << i;
  EXPECT_TRUE(b->texts[16].starts_with("USDV vault reserves unavailable from 0x55555555...55555555: ")) << b->texts[16];
  EXPECT_EQ(b->texts[17], expected[17]);
  EXPECT_EQ(b->texts[18], expected[18]);
  EXPECT_EQ(b->status, "ETH RPC refreshed via " + server_->url("/"));
}

// Each case breaks one step: the endpoint, the nonce, the gas price, the chain id or the
// broadcast. The first four must stop before a transaction leaves.
TEST_F(EthereumWorkers, FailingEndpointsSignAndSendNothing) {
  struct Case {
    std::string path;
    json methods;
    std::string error_part;
  } cases[] = {
      {"/down", json::object(), "all Ethereum RPC endpoints failed: "},
      {"/", {{"eth_getTransactionCount", {{"result", nullptr}}}}, "all Ethereum RPC endpoints failed: "},
      {"/", {{"eth_gasPrice", {{"result", "0x0"}}}}, "Ethereum RPC returned a gas price of 0"},
      {"/", {{"eth_chainId", {{"result", "0x5"}}}}, "chain id"},
      {"/", {{"eth_sendRawTransaction", {{"result", ""}}}}, "Ethereum RPC returned empty transaction hash"},
  };
  for (const Case& c : cases) {
    server_.reset();
    start({{"chain_id", 1}, {"paths", {{"/down", {{"http_status", 500}}}}}, {"methods", c.methods}});
    // Two rows, so that a failure in the first would also show a second one wrongly sent.
    EthereumSendRequest r = send({{kTo[0], "1"}, {kTo[1], "1"}});
    r.rpc_url = server_->url(c.path);
    Result<EthSendBroadcast> sent = send_ethereum_transactions(r);
    ASSERT_FALSE(sent.ok()) << c.path << " " << c.methods.dump();
    EXPECT_NE(sent.error().full_text().find(c.error_part), std::string::npos) << sent.error().full_text();
    // With an empty hash the broadcast request was already made, so this case does not claim that
    // nothing went out.
    if (c.error_part.find("empty transaction hash") == std::string::npos) {
      EXPECT_TRUE(raw().empty()) << "nothing broadcast: " << c.error_part;
    }
  }
}

TEST_F(EthereumWorkers, WhatWentOutIsReportedWhenALaterBroadcastFails) {
  // With skip set to 2 the first two broadcasts get their normal answer and the third gets the
  // HTTP error.
  start({{"chain_id", 1}, {"methods", {{"eth_sendRawTransaction", {{"skip", 2}, {"http_status", 500}}}}}});
  Result<EthSendBroadcast> sent = send_ethereum_transactions(send({{kTo[0], "1"}, {kTo[1], "1"}, {kTo[2], "1"}}));
  // Once a payment has left, the result must be a success that carries the hashes and the error
  // text. A plain failure would invite sending the paid rows again.
  ASSERT_TRUE(sent.ok()) << "two payments left: not a plain failure";
  ASSERT_EQ(sent->tx_hashes.size(), 2u);
  EXPECT_EQ(raw().size(), 2u);
  // Rows are counted from 1, so two hashes mean that row 3 is the first one missing.
  EXPECT_TRUE(sent->error.starts_with("row 3 and later rows were not broadcast: all Ethereum RPC endpoints failed: "))
      << sent->error;
  EXPECT_TRUE(sent->message.starts_with("Broadcast 2 Ethereum transaction(s): ")) << sent->message;
  EXPECT_NE(sent->message.find("Of 3 rows, row 3"), std::string::npos) << sent->message;

  server_.reset();
  // One broadcast passes, which is the approve; the infuse then gets the empty hash.
  start({{"chain_id", 1}, {"methods", {{"eth_sendRawTransaction", {{"skip", 1}, {"result", ""}}}}}});
  Result<EthVaultBroadcast> minted = run_vault_operation(vault(false, kAssetUsdc, "3"));
  ASSERT_TRUE(minted.ok()) << minted.error().full_text();
  ASSERT_EQ(minted->tx_hashes.size(), 1u) << "the approve's hash";
  EXPECT_EQ(raw().size(), 1u);
  EXPECT_EQ(minted->error, "the vault infuse was not broadcast: Ethereum RPC returned empty vault transaction hash");

  // An approve that fails stops the mint: no infuse is sent after it.
  server_.reset();
  start({{"chain_id", 1}, {"methods", {{"eth_sendRawTransaction", {{"result", ""}}}}}});
  // Nothing has left the wallet when the approve fails, so here the result is a plain failure, not
  // a partial success.
  Result<EthVaultBroadcast> refused = run_vault_operation(vault(false, kAssetUsdt, "3"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "Ethereum RPC returned empty approve transaction hash");
  // The last request is the broadcast itself, so no infuse followed it.
  EXPECT_EQ(server_->records("requests.jsonl").back()["method"], "eth_sendRawTransaction");
  EXPECT_EQ(server_->records("requests.jsonl").size(), 4u) << "chain id, nonce, gas price, one broadcast";
}

TEST_F(EthereumWorkers, BadRowOrLockedKeyStopsBeforeAnyRequest) {
  start({{"chain_id", 1}});
  struct Case {
    EthereumSendRequest request;
    std::string error;
  };
  std::vector<Case> cases;
  // The faulty row comes second after a good one, so passing shows that all rows are checked
  // before the first is sent. Ether allows 18 digits after the point and this amount has more.
  cases.push_back({send({{kTo[0], "1"}, {kTo[1], "1.0000000000000000001"}}),
                   "too many decimals; 1.0000000000000000001 supports 18 decimals"});
  cases.push_back({send({{kTo[0], "1"}, {"0x12", "1"}}), "invalid Ethereum address"});
  EthereumSendRequest no_token = send({{kTo[0], "1"}}, kAssetUsdt);
  no_token.token_contract.reset();
  cases.push_back({no_token, "Paste a valid USDT token contract before sending."});
  EthereumSendRequest locked = send({{kTo[0], "1"}});
  // An empty key is how a locked wallet looks after loading.
  locked.wallet.private_key_hex.clear();
  cases.push_back({locked, std::string(kEthereumKeyLockedText)});
  for (const Case& c : cases) {
    Result<EthSendBroadcast> sent = send_ethereum_transactions(c.request);
    ASSERT_FALSE(sent.ok()) << c.error;
    EXPECT_EQ(sent.error().full_text(), c.error);
  }
  EXPECT_TRUE(server_->records("requests.jsonl").empty()) << "checked before any request";
}

// Unlike a failed vault reserve, which only marks its own text, an endpoint that cannot be reached
// fails the whole refresh.
TEST_F(EthereumWorkers, RefreshThroughAFailingEndpointFails) {
  start({{"paths", {{"/down", {{"http_status", 500}}}}}});
  EthereumBalanceRequest r;
  r.rpc_url = server_->url("/down");
  r.address = kFrom;
  Result<EthereumBalances> b = refresh_ethereum_balances(r);
  ASSERT_FALSE(b.ok());
  // The error may or may not name the ether balance as the step that failed; both forms are
  // accepted.
  EXPECT_TRUE(b.error().full_text().starts_with("ETH balance: all Ethereum RPC endpoints failed: ") ||
              b.error().full_text().starts_with("all Ethereum RPC endpoints failed: "))
      << b.error().full_text();
}

}  // namespace
}  // namespace orv::desktop
