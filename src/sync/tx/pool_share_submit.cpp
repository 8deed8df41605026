#include "sync/tx/pool_share_submit.h"

#include <fmt/format.h>

#include <memory>

#include "chain/signatures.h"
#include "config/config.h"
#include "mempool/admission.h"
#include "p2p/delivery/delivery_outbox.h"
#include "platform/user_file_lock.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pool_share_target.h"
#include "protocols/protocol_tx_rules.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/chain_update_lock.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/writer_lock.h"
#include "util/text.h"
#include "wallet/signing.h"

namespace orv::sync {

Result<wallet::WalletKey> find_pool_miner_key(std::string_view address_prefix,
                                              const wallet::WalletFile& wallet,
                                              const std::optional<std::string>& miner_address) {
  std::string wanted;
  if (miner_address) {
    ORV_ASSIGN_OR_RETURN(const chain::Address parsed, chain::parse_address(*miner_address));
    if (parsed.hrp != address_prefix) return Error("address prefix mismatch");
    wanted = chain::address_to_string(parsed);
  } else {
    if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) {
      return Error("wallet empty; create a key with wallet-new or pass miner-address");
    }
    wanted = wallet.keys[*wallet.default_index].address;
  }
  for (const wallet::WalletKey& key : wallet.keys) {
    if (key.address == wanted) return key;
  }
  return Error(fmt::format("wallet does not contain private key for {}", wanted));
}

Result<ShareSubmission> submit_pool_share(const config::Config& config, chain::ChainState& chain,
                                          const chain::Hash32& pool_id,
                                          const wallet::WalletKey& key, std::string_view origin,
                                          uint64_t first_nonce, std::optional<uint64_t> max_tries) {
  // 1, 2
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::PoolRegistry> registry,
                       protocols::installed_transaction_protocol_rules()->pool_registry_at_height(
                           config, *chain.blocks));
  if (registry->pools.find(pool_id) == registry->pools.end()) {
    return Error("unknown pool_id; create/confirm pool first");
  }
  const uint32_t parent_height = chain.blocks->empty() ? 0 : chain::chain_tip_height(chain);
  const chain::Hash32 parent_hash = chain::chain_tip_hash(chain);
  // 3: the target text is the same on every try, so it is read once.
  ORV_ASSIGN_OR_RETURN(const uint32_t bits,
                       protocols::parse_share_target_bits(config.pools.share_target_bits));
  const protocols::ShareWorkHasher hasher(pool_id, key.address, parent_height, parent_hash);
  ORV_ASSIGN_OR_RETURN(const uint64_t nonce,
                       protocols::search_pool_share_nonce(hasher, bits, first_nonce, max_tries));
  // 4 to 6: a key that is not the miner address's is never used to sign.
  ORV_ASSIGN_OR_RETURN(const chain::Address miner,
                       chain::parse_address_with_prefix(key.address, config.network.address_prefix));
  ORV_ASSIGN_OR_RETURN(const std::vector<uint8_t> public_key, hex_decode(key.public_key_hex));
  const std::optional<std::array<uint8_t, 33>> compressed = chain::compressed_public_key(public_key);
  if (!compressed) return Error("malformed public key");
  if (chain::hash160(*compressed) != miner.payload) {
    return Error("pool share wallet key does not match miner address");
  }
  ORV_ASSIGN_OR_RETURN(const wallet::SecretKey secret, wallet::unseal_wallet_key_secret(key));
  const std::string canonical = chain::address_to_string(miner);
  const chain::Hash32 digest = protocols::pool_share_signing_hash(pool_id, canonical, parent_height,
                                                                  parent_hash, nonce);
  const std::vector<uint8_t> signature = wallet::sign_digest_der(secret, digest);
  // 7, 8
  const chain::Transaction tx = protocols::build_pool_share_transaction(
      protocols::pool_share_marker_text(pool_id, canonical, parent_height, parent_hash, nonce,
                                        hex_encode(compressed->data(), compressed->size()),
                                        hex_encode(signature)));
  chain::Hash32 txid{};
  // Admitted to the chain as saved last, under the chain update lock, so that what another
  // command admitted while the share was searched stays in the saved mempool. A chain whose
  // tip moved meanwhile is left alone: the share was made for the old tip. A node on this
  // directory that is committing a block holds the writer lock for moments: the save waits
  // for it, as a payment's does, from a fresh load each time.
  ORV_TRY(storage::retry_while_writer_busy([&]() -> Status {
    ORV_ASSIGN_OR_RETURN(const platform::UserFileLock update, storage::lock_chain_update(config));
    ORV_ASSIGN_OR_RETURN(chain::ChainState latest, storage::load_chain(config));
    chain::ChainState candidate =
        chain::chain_tip_hash(latest) == parent_hash ? std::move(latest) : chain;
    ORV_ASSIGN_OR_RETURN(txid, mempool::admit_transaction_to_mempool(candidate, tx, config));
    // Saved before it is sent: a share that peers have is also in the local mempool.
    ORV_TRY(storage::save_chain(config, candidate));
    chain = std::move(candidate);
    return {};
  }));
  ORV_ASSIGN_OR_RETURN(const uint64_t acknowledged, p2p::deliver_transaction_durably(config, chain, tx, origin));
  return ShareSubmission{txid, nonce, acknowledged};
}

}  // namespace orv::sync
