#pragma once
// The three Ethereum workers: the balance refresh of the selected wallet, the send of ether or
// a token to one or more recipients, and the stable-token vault mint (approve + infuse) or
// melt. Each runs on a thread of its own with copies of what it needs and answers once.
//
// Sends and vault operations check everything, ask the endpoint's chain id and sign every
// transaction before the first broadcast, so a bad row or key never leaves some payments out
// and others not. A broadcast that fails after others went out still answers with the hashes
// that left (EthTxBroadcast::error says what failed), never as a plain failure.

#include <optional>
#include <string>
#include <vector>

#include "desktop/base/channel.h"
#include "desktop/external/ethereum_assets.h"
#include "desktop/external/external_types.h"
#include "desktop/external/json_runner.h"

namespace orv::desktop {

inline constexpr uint64_t kEthTransferGasLimit = 21'000;
inline constexpr uint64_t kTokenTransferGasLimit = 75'000;
inline constexpr uint64_t kApproveGasLimit = 70'000;
inline constexpr uint64_t kInfuseGasLimit = 220'000;
inline constexpr uint64_t kMeltGasLimit = 190'000;
inline constexpr size_t kMaxEthereumSendRows = 32;

// Text of a reserve that could not be read: never shown as a zero reserve.
inline constexpr std::string_view kReserveUnavailable = "unavailable";

struct EthereumBalanceRequest {
  std::string rpc_url;  // trimmed
  std::string address;
  // USDT, USDC, USDV token, USDV vault, EURC, EURS, EURV token, EURV vault, PAXG, XAUt, XAUV
  // token, XAUV vault: the contracts in effect (own ones possibly invalid: not fetched then).
  std::array<std::string, 12> contracts;
  JsonRunnerLimits limits;
};

// Ether, then per family (USD, EUR, gold) reference A, reference B, own token, reserve of
// bucket 0 and of bucket 1, then the three family statuses; status "ETH RPC refreshed via
// {first endpoint}". Anything not fetched is "-".
Result<EthereumBalances> refresh_ethereum_balances(const EthereumBalanceRequest& request);
void run_ethereum_balance_worker(EthereumBalanceRequest request, Sender<EthWorkerMsg> sender);

struct EthereumSendRow {
  std::string recipient;
  std::string amount;
};

struct EthereumSendRequest {
  std::string rpc_url;  // trimmed
  EthereumWalletEntry wallet;
  std::vector<EthereumSendRow> rows;
  std::string gas_price_text;  // gwei; empty: the endpoint's eth_gasPrice
  std::optional<std::string> token_contract;
  uint64_t chain_id = 1;
  EthereumAsset asset = kAssetEth;
  JsonRunnerLimits limits;
};

// The hashes in row order and "Broadcast {n} Ethereum transaction(s): {shortened hashes}".
Result<EthSendBroadcast> send_ethereum_transactions(const EthereumSendRequest& request);
void run_ethereum_send_worker(EthereumSendRequest request, Sender<EthWorkerMsg> sender);

struct VaultRequest {
  std::string rpc_url;
  EthereumWalletEntry wallet;
  std::string own_token_contract;
  std::string vault_contract;
  std::string reference_contract;
  std::string amount_text;
  std::string receiver_text;
  std::string gas_price_text;
  uint64_t chain_id = 1;
  bool melt = false;
  EthereumAsset reference_asset = kAssetUsdt;
  JsonRunnerLimits limits;
};

// Mint: approve(vault, amount) to the reference token, then infuse(bucket, amount, receiver)
// to the vault, on consecutive nonces. Melt: melt(bucket, amount, receiver) alone.
Result<EthVaultBroadcast> run_vault_operation(const VaultRequest& request);
void run_vault_mint_worker(VaultRequest request, Sender<EthWorkerMsg> sender);

}  // namespace orv::desktop
