/*
 * Carries out three Ethereum jobs over JSON-RPC: reading balances, sending ether or tokens, and
 * the vault mint or melt. Each worker runs a function that returns a Result, and a shared helper
 * turns it into one message on the channel. The two spending jobs take the same path: check the
 * inputs and the key, build unsigned transactions, fetch the nonce and gas price, sign everything,
 * then broadcast in order. Once a transaction is out, a later failure is reported beside the
 * hashes already sent instead of replacing them. Nothing is kept between calls.
 */
#include "desktop/external/ethereum_workers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "desktop/base/formatters.h"
#include "desktop/external/ethereum_abi.h"
#include "desktop/external/ethereum_keys.h"
#include "desktop/external/ethereum_rpc.h"
#include "desktop/external/ethereum_wallet_book.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using nlohmann::json;

std::string shown(const BigUint& units, EthereumAsset asset) {
  return format_biguint_decimal(units, ethereum_asset_decimals(asset), ethereum_asset_shown_digits(asset));
}

std::string joined_short_hashes(const std::vector<std::string>& hashes) {
  std::vector<std::string> short_hashes;
  for (const std::string& h : hashes) short_hashes.push_back(shorten_middle_trimmed(h));
  return fmt::format("{}", fmt::join(short_hashes, ", "));
}

// ---- Balances ---------------------------------------------------------------------------

struct FamilyIndexes {
  EthereumAsset ref_a, ref_b, own;
  // Positions in EthereumBalanceRequest::contracts, which holds four addresses per family.
  size_t ref_a_contract, ref_b_contract, own_contract, vault_contract;
};
// The row order also fixes where results go: row 1 reads contracts 4 to 7 and fills texts 6 to 10
// and status 17.
constexpr std::array<FamilyIndexes, 3> kFamilyIndexes{{
    {kAssetUsdt, kAssetUsdc, kAssetUsdv, 0, 1, 2, 3},
    {kAssetEurc, kAssetEurs, kAssetEurv, 4, 5, 6, 7},
    {kAssetPaxg, kAssetXaut, kAssetXauv, 8, 9, 10, 11},
}};

// Fills the five texts and the status of one family. A token balance that cannot be read is
// returned as an error and ends the whole refresh, while a failed vault reserve only marks its own
// text.
Status fill_family(const EthereumBalanceRequest& r, const std::string& holder, uint8_t row,
                   std::array<std::string, 19>& texts) {
  const FamilyIndexes& f = kFamilyIndexes[row];
  // Text 0 is ether and each family takes five, so the bases are 1, 6 and 11. The last family ends
  // at text 15, just below the statuses.
  const size_t base = 1 + 5 * size_t{row};
  std::string& status = texts[16 + row];
  // Set first, so the early return for an invalid vault address leaves this note standing next to
  // the token balances already filled in.
  status = family_not_configured_text(row);
  const auto balance = [&](size_t contract, EthereumAsset asset, std::string& out) -> Status {
    const std::string& token = r.contracts[contract];
    // Reference tokens always have a contract; an own token only once one is configured.
    if (!is_ethereum_address(token)) return {};
    ORV_ASSIGN_OR_RETURN(BigUint units, erc20_balance_of(r.rpc_url, token, holder, r.limits)
                                            .context(fmt::format("{} balance", ethereum_asset_ticker(asset))));
    out = shown(units, asset);
    return {};
  };
  ORV_TRY(balance(f.ref_a_contract, f.ref_a, texts[base]));
  ORV_TRY(balance(f.ref_b_contract, f.ref_b, texts[base + 1]));
  ORV_TRY(balance(f.own_contract, f.own, texts[base + 2]));
  const std::string& vault = r.contracts[f.vault_contract];
  if (!is_ethereum_address(vault)) return {};
  // Holds the first reserve error for the status. Both buckets are still asked, so one failure
  // does not hide the other bucket's figure.
  std::optional<Error> unavailable;
  const EthereumAsset buckets[2] = {f.ref_a, f.ref_b};
  for (uint8_t bucket = 0; bucket < 2; ++bucket) {
    Result<BigUint> reserve = vault_reserve_of(r.rpc_url, vault, bucket, r.limits);
    if (reserve.ok()) {
      texts[base + 3 + bucket] = shown(*reserve, buckets[bucket]);
    } else {
      texts[base + 3 + bucket] = std::string(kReserveUnavailable);
      if (!unavailable) unavailable = reserve.error();
    }
  }
  const std::string_view own = ethereum_asset_ticker(f.own);
  status = unavailable ? fmt::format("{} vault reserves unavailable from {}: {}", own, shorten_middle_trimmed(vault),
                                     unavailable->full_text())
                       : fmt::format("{} vault reserves refreshed from {}", own, shorten_middle_trimmed(vault));
  return {};
}

// ---- Signing shared by sends and vault operations --------------------------------------

Result<BigUint> read_quantity(std::string_view what, const Result<std::string>& answer) {
  // An RPC failure passes through without the label; only an answer that is not a valid quantity
  // gets `what` as context.
  if (!answer.ok()) return answer.error();
  return parse_hex_quantity(*answer).context(std::string(what));
}

// The sender's checksummed address, its key proven to belong to it.
Result<std::string> signing_address(const EthereumWalletEntry& wallet) {
  ORV_ASSIGN_OR_RETURN(std::string address, parse_ethereum_address(wallet.address));
  // Tested before parsing, so an entry whose sealed key could not be opened gives the locked-key
  // message and not a complaint about the key's format.
  if (trim_white_space(wallet.private_key_hex).empty()) return Error(std::string(kEthereumKeyLockedText));
  ORV_ASSIGN_OR_RETURN(EthSecret secret, parse_ethereum_private_key(wallet.private_key_hex));
  Result<std::string> derived = ethereum_address_from_secret(secret);
  // Wiped before the derived address is looked at, so no return below leaves the binary key in
  // this variable.
  secret.fill(0);
  if (!derived.ok()) return derived.error();
  // Letter case in an address carries only the checksum, so both sides are compared in lower case.
  // With a key of another account, the nonce would be read for one address and the payment signed
  // by a different one.
  if (ascii_lower(*derived) != ascii_lower(address)) {
    return Error(fmt::format("the stored private key does not belong to Ethereum wallet {}", address));
  }
  return address;
}

// Shared by a whole run: the first transaction takes this nonce, each later one the next number,
// and all pay the same gas price.
struct SigningStart {
  uint64_t nonce = 0;
  BigUint gas_price;
};

// The chain id the endpoint is on, the first free nonce and the gas price, in that order.
Result<SigningStart> signing_start(std::string_view rpc_url, std::string_view from, uint64_t chain_id,
                                   std::string_view gas_price_text, size_t transactions,
                                   const JsonRunnerLimits& limits) {
  ORV_TRY(check_ethereum_chain_id(rpc_url, chain_id, limits));
  SigningStart start;
  // "pending" also counts transactions still waiting at the endpoint. With five mined and two
  // waiting the answer is 7, so a new run queues behind them instead of competing for their
  // nonces.
  ORV_ASSIGN_OR_RETURN(BigUint nonce,
                       read_quantity("nonce", ethereum_rpc_call(rpc_url, "eth_getTransactionCount",
                                                                json::array({std::string(from), "pending"}), limits)));
  // The last nonce of the run must fit too: three transactions allow a start of at most UINT64_MAX
  // - 2. `transactions` must be at least 1, or the subtraction wraps; both callers build one or
  // more first. The check also makes the conversion below exact.
  if (nonce > BigUint(UINT64_MAX - (transactions - 1))) return Error("nonce too large");
  start.nonce = nonce.convert_to<uint64_t>();
  if (!gas_price_text.empty()) {
    // The typed price is in gwei, which has nine decimals: "1.5" becomes 1500000000 wei.
    ORV_ASSIGN_OR_RETURN(start.gas_price, parse_decimal_units(gas_price_text, 9));
  } else {
    ORV_ASSIGN_OR_RETURN(start.gas_price,
                         read_quantity("gas price", ethereum_rpc_call(rpc_url, "eth_gasPrice", json::array(), limits)));
    // An empty quantity such as "0x" parses as zero, so that answer ends here as well.
    if (start.gas_price == 0) return Error("Ethereum RPC returned a gas price of 0");
  }
  return start;
}

// A transaction before sign_all adds the chain id, nonce and gas price. For token and vault calls
// `to` is the contract and `value` is zero; the token recipient or vault receiver is then only
// inside `data`.
struct Unsigned {
  std::string to;
  BigUint value;
  std::vector<uint8_t> data;
  uint64_t gas_limit = 0;
};

// Gives out consecutive nonces: a start of 7 with three transactions signs 7, 8 and 9. Nothing is
// sent here, so a signing error at any position still leaves no payment out.
Result<std::vector<std::string>> sign_all(const EthereumWalletEntry& wallet, uint64_t chain_id,
                                          const SigningStart& start, const std::vector<Unsigned>& txs) {
  std::vector<std::string> raw;
  uint64_t nonce = start.nonce;
  for (const Unsigned& tx : txs) {
    ORV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                         sign_ethereum_transaction(wallet.private_key_hex, chain_id, nonce, start.gas_price,
                                                   tx.gas_limit, tx.to, tx.value, tx.data));
    // eth_sendRawTransaction takes the signed bytes as hexadecimal text with this prefix.
    raw.push_back("0x" + hex_encode(bytes));
    ++nonce;
  }
  return raw;
}

Result<std::string> broadcast(std::string_view rpc_url, const std::string& raw, std::string_view empty_text,
                              const JsonRunnerLimits& limits) {
  ORV_ASSIGN_OR_RETURN(std::string hash,
                       ethereum_rpc_call(rpc_url, "eth_sendRawTransaction", json::array({raw}), limits));
  // A blank hash counts as a failure, in the caller's own words so that the text names the
  // transaction concerned.
  if (trim_white_space(hash).empty()) return Error(std::string(empty_text));
  return hash;
}

// Sends one message in either case. The type of the result selects the alternative of
// EthWorkerMsg, and an error is flattened to its full text.
template <typename T>
void answer(Sender<EthWorkerMsg>& sender, Result<T> result) {
  if (result.ok()) {
    sender.send(std::move(result).value());
  } else {
    sender.send(WorkerFailure{result.error().full_text()});
  }
}

}  // namespace

Result<EthereumBalances> refresh_ethereum_balances(const EthereumBalanceRequest& request) {
  ORV_ASSIGN_OR_RETURN(std::string holder, parse_ethereum_address(request.address));
  // Starts from the placeholders, so what a family does not fetch keeps its "-". On an error this
  // partly filled record is dropped, ether balance included.
  EthereumBalances out = initial_ethereum_balances();
  ORV_ASSIGN_OR_RETURN(
      BigUint wei, read_quantity("ETH balance", ethereum_rpc_call(request.rpc_url, "eth_getBalance",
                                                                  json::array({holder, "latest"}), request.limits)));
  out.texts[0] = shown(wei, kAssetEth);
  for (uint8_t row = 0; row < 3; ++row) ORV_TRY(fill_family(request, holder, row, out.texts));
  const std::vector<std::string> endpoints = ethereum_rpc_endpoints(request.rpc_url);
  // Names the head of the endpoint list, whichever endpoint gave the answers.
  out.status = fmt::format("ETH RPC refreshed via {}", endpoints.empty() ? std::string() : endpoints.front());
  return out;
}

void run_ethereum_balance_worker(EthereumBalanceRequest request, Sender<EthWorkerMsg> sender) {
  answer(sender, refresh_ethereum_balances(request));
}

Result<EthSendBroadcast> send_ethereum_transactions(const EthereumSendRequest& r) {
  ORV_ASSIGN_OR_RETURN(std::string from, signing_address(r.wallet));
  if (r.rows.empty()) return Error("Add at least one multi-send row.");
  if (r.rows.size() > kMaxEthereumSendRows) return Error("Ethereum multi-send is capped at 32 separate transactions.");
  std::vector<Unsigned> txs;
  for (const EthereumSendRow& row : r.rows) {
    ORV_ASSIGN_OR_RETURN(std::string recipient, parse_ethereum_address(row.recipient));
    ORV_ASSIGN_OR_RETURN(BigUint amount, parse_decimal_units(row.amount, ethereum_asset_decimals(r.asset)));
    Unsigned tx;
    if (r.asset == kAssetEth) {
      tx = {recipient, amount, {}, kEthTransferGasLimit};
    } else {
      if (!r.token_contract) return Error(missing_token_contract_error(r.asset));
      ORV_ASSIGN_OR_RETURN(std::string token, parse_ethereum_address(*r.token_contract));
      // An ERC-20 amount is a 256-bit unsigned number, while BigUint can hold more. 2^256 is the
      // first value that does not fit.
      if (amount >= (BigUint(1) << 256)) return Error("token amount too large");
      ORV_ASSIGN_OR_RETURN(std::vector<uint8_t> data, encode_erc20_transfer(recipient, amount));
      tx = {token, BigUint(0), std::move(data), kTokenTransferGasLimit};
    }
    txs.push_back(std::move(tx));
  }
  // The first network request of the send. All rows are parsed and encoded by now, so a bad last
  // row fails without asking the endpoint anything.
  ORV_ASSIGN_OR_RETURN(SigningStart start,
                       signing_start(r.rpc_url, from, r.chain_id, r.gas_price_text, txs.size(), r.limits));
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> raw, sign_all(r.wallet, r.chain_id, start, txs));
  EthSendBroadcast out;
  for (size_t i = 0; i < raw.size(); ++i) {
    Result<std::string> hash = broadcast(r.rpc_url, raw[i], "Ethereum RPC returned empty transaction hash", r.limits);
    // Stops at the first failure, because later rows carry higher nonces and could not be mined
    // across the gap. If row 1 fails nothing went out and the plain error is returned; if row 3
    // fails the answer keeps two hashes and says "row 3 and later rows were not broadcast".
    if (!hash.ok()) {
      if (out.tx_hashes.empty()) return hash.error();
      out.error = fmt::format("row {} and later rows were not broadcast: {}", i + 1, hash.error().full_text());
      break;
    }
    out.tx_hashes.push_back(std::move(hash).value());
  }
  out.message = fmt::format("Broadcast {} Ethereum transaction(s): {}", out.tx_hashes.size(),
                            joined_short_hashes(out.tx_hashes));
  if (!out.error.empty()) out.message += fmt::format(". Of {} rows, {}", raw.size(), out.error);
  return out;
}

void run_ethereum_send_worker(EthereumSendRequest request, Sender<EthWorkerMsg> sender) {
  answer(sender, send_ethereum_transactions(request));
}

Result<EthVaultBroadcast> run_vault_operation(const VaultRequest& r) {
  // No transaction goes to the own token, but a bad one means the family is misconfigured.
  ORV_ASSIGN_OR_RETURN(const std::string own_token, parse_ethereum_address(r.own_token_contract));
  (void)own_token;
  ORV_ASSIGN_OR_RETURN(std::string vault, parse_ethereum_address(r.vault_contract));
  ORV_ASSIGN_OR_RETURN(std::string receiver, parse_ethereum_address(r.receiver_text));
  ORV_ASSIGN_OR_RETURN(std::string reference, parse_ethereum_address(r.reference_contract));
  const EthereumAsset reference_asset = reference_asset_of(r.reference_asset);
  // The own token follows from the reference asset's family, not from the request's contract
  // addresses.
  const EthereumAsset own = stable_family(ethereum_asset_family(reference_asset)).own;
  // A melt spends own tokens, so their decimals count; a mint spends the reference token.
  ORV_ASSIGN_OR_RETURN(BigUint amount,
                       parse_decimal_units(r.amount_text, ethereum_asset_decimals(r.melt ? own : reference_asset)));
  ORV_ASSIGN_OR_RETURN(std::string from, signing_address(r.wallet));
  std::vector<Unsigned> txs;
  // A mint needs two transactions. The approve takes the lower nonce, so the vault is allowed
  // exactly this amount of the reference token by the time the infuse runs.
  if (!r.melt) {
    ORV_ASSIGN_OR_RETURN(std::vector<uint8_t> approve, encode_erc20_approve(vault, amount));
    txs.push_back({reference, BigUint(0), std::move(approve), kApproveGasLimit});
  }
  ORV_ASSIGN_OR_RETURN(std::vector<uint8_t> call, encode_vault_call(r.melt, reference_asset, amount, receiver));
  txs.push_back({vault, BigUint(0), std::move(call), r.melt ? kMeltGasLimit : kInfuseGasLimit});
  ORV_ASSIGN_OR_RETURN(SigningStart start,
                       signing_start(r.rpc_url, from, r.chain_id, r.gas_price_text, txs.size(), r.limits));
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> raw, sign_all(r.wallet, r.chain_id, start, txs));
  EthVaultBroadcast out;
  if (!r.melt) {
    // A failed approve returns at once with nothing sent. The infuse is not tried, since its nonce
    // comes after the approve's.
    ORV_ASSIGN_OR_RETURN(std::string approve_hash, broadcast(r.rpc_url, raw[0],
                                                             "Ethereum RPC returned empty approve transaction hash",
                                                             r.limits));
    out.tx_hashes.push_back(std::move(approve_hash));
  }
  // The vault call is last in both cases: index 1 after the approve of a mint, index 0 in a melt.
  Result<std::string> vault_hash =
      broadcast(r.rpc_url, raw.back(), "Ethereum RPC returned empty vault transaction hash", r.limits);
  if (vault_hash.ok()) {
    out.tx_hashes.push_back(std::move(vault_hash).value());
  } else if (out.tx_hashes.empty()) {
    return vault_hash.error();
  } else {
    out.error = fmt::format("the vault infuse was not broadcast: {}", vault_hash.error().full_text());
  }
  out.message = fmt::format("{} broadcast {} Ethereum transaction(s): {}", r.melt ? "stablecoin melt" : "stablecoin mint",
                            out.tx_hashes.size(), joined_short_hashes(out.tx_hashes));
  if (!out.error.empty()) out.message += fmt::format(". Only the approve went out; {}", out.error);
  return out;
}

// Serves the melt as well; the request's melt flag decides.
void run_vault_mint_worker(VaultRequest request, Sender<EthWorkerMsg> sender) {
  answer(sender, run_vault_operation(request));
}

}  // namespace orv::desktop
