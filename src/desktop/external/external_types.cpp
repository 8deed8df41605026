#include "desktop/external/external_types.h"

#include "util/json_reader.h"

namespace orv::desktop {

EthereumBalances initial_ethereum_balances() {
  EthereumBalances balances;
  for (size_t i = 0; i < 16; ++i) balances.texts[i] = "-";
  balances.texts[16] = "USDV contracts not configured";
  balances.texts[17] = "EURV contracts not configured";
  balances.texts[18] = "XAUV contracts not configured";
  return balances;
}

std::string_view default_update_manifest_url() { return ORV_UPDATE_MANIFEST_URL; }
std::string_view default_ethereum_rpc_url() { return ORV_ETHEREUM_RPC_URL; }

const std::array<std::string_view, 3>& legacy_installer_urls() {
  static const std::array<std::string_view, 3> urls = {
      ORV_UPDATE_SERVER_BASE_URL "/ORV-Rure-Latest.exe",
      ORV_UPDATE_SERVER_BASE_URL "/mainnet/ORV-Rure-Latest.exe",
      ORV_UPDATE_SERVER_BASE_URL "/testnet/ORV-Rure-Latest.exe",
  };
  return urls;
}

EthereumWalletBook default_ethereum_wallet_book() {
  EthereumWalletBook book;
  book.rpc_url = std::string(default_ethereum_rpc_url());
  return book;
}

namespace {

constexpr size_t kWalletBookMaxDepth = 16;

Result<EthereumWalletEntry> read_wallet_entry(JsonReader& r) {
  EthereumWalletEntry entry;
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kObject) return r.type_mismatch("struct EthereumWalletEntry");
  ORV_TRY(r.begin_object());
  while (true) {
    std::string_view key;
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) break;
    if (key == "label" || key == "address") {
      bool is_label = key == "label";
      ORV_ASSIGN_OR_RETURN(std::string_view v, r.read_string());
      (is_label ? entry.label : entry.address) = std::string(v);
    } else {
      // Key material stays with the Ethereum subsystem; the core never keeps it.
      ORV_TRY(r.skip_value());
    }
  }
  return entry;
}

}  // namespace

Result<EthereumWalletBook> parse_ethereum_wallet_book(std::string_view text) {
  EthereumWalletBook book = default_ethereum_wallet_book();
  JsonReader r(text, kWalletBookMaxDepth);
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kObject) return r.type_mismatch("struct EthereumWalletBook");
  ORV_TRY(r.begin_object());
  while (true) {
    std::string_view key;
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) break;
    if (key == "wallets") {
      ORV_ASSIGN_OR_RETURN(JsonKind list_kind, r.peek_kind());
      if (list_kind != JsonKind::kArray) return r.type_mismatch("a sequence");
      ORV_TRY(r.begin_array());
      while (true) {
        ORV_ASSIGN_OR_RETURN(bool element, r.next_element());
        if (!element) break;
        ORV_ASSIGN_OR_RETURN(EthereumWalletEntry entry, read_wallet_entry(r));
        book.wallets.push_back(std::move(entry));
      }
    } else if (key == "selected_index") {
      ORV_ASSIGN_OR_RETURN(book.selected_index, r.read_u64());
    } else if (key == "rpc_url") {
      ORV_ASSIGN_OR_RETURN(std::string_view v, r.read_string());
      book.rpc_url = std::string(v);
    } else if (key == "chain_id") {
      ORV_ASSIGN_OR_RETURN(book.chain_id, r.read_u64());
    } else {
      ORV_TRY(r.skip_value());
    }
  }
  ORV_TRY(r.finish());
  return book;
}

}  // namespace orv::desktop
