#pragma once
// Zoviz vaults from the wallet's side: the signed transaction that locks ORV in a vault, and
// the claim of one slice from the claim code a vault's owner handed on. Pure: nothing is
// admitted, stored or sent. The private code is a bearer secret; no error text repeats it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/address.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::builders {

// Output 0 locks `total` atoms for `max_claims` claims of `per_claim` atoms each behind the
// hash of `code`, owned by the wallet's default key; the change goes to that key and `fee`
// stays as the miner's. The coins come from every key of the wallet.
Result<chain::Transaction> build_blast_vault_transaction(const wallet::WalletFile& wallet,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         uint64_t total, uint64_t per_claim,
                                                         uint32_t max_claims,
                                                         std::string_view code, uint64_t fee);

// Claims one slice of the active ORV vault that `claim_code` ("VOZEDAVA1|txid|vout|code")
// unlocks, for `claimant` or else the wallet's default key: the vault it names when that is
// still unspent, else the one active vault carrying the code's hash. The slice goes to
// output 0 and the rest, while claims remain, into the vault made again as output 1.
// Unsigned: the code is the authority, and the claim pays no fee.
Result<chain::Transaction> build_blast_claim_transaction(const wallet::WalletFile& wallet,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         std::string_view claim_code,
                                                         const std::optional<chain::Address>& claimant);

}  // namespace orv::builders
