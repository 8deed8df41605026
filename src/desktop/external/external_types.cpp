/*
 * Supplies the starting balance texts, the empty wallet book and the URLs fixed by build macros.
 */
#include "desktop/external/external_types.h"


namespace orv::desktop {

EthereumBalances initial_ethereum_balances() {
  EthereumBalances balances;
  // Ether plus three families of five make 16 texts; the family statuses follow in the same order.
  // fill_family relies on this layout, so both must change together.
  for (size_t i = 0; i < 16; ++i) balances.texts[i] = "-";
  balances.texts[16] = "USDV contracts not configured";
  balances.texts[17] = "EURV contracts not configured";
  balances.texts[18] = "XAUV contracts not configured";
  return balances;
}

std::string_view default_update_manifest_url() { return ORV_UPDATE_MANIFEST_URL; }
std::string_view default_ethereum_rpc_url() { return ORV_ETHEREUM_RPC_URL; }

const std::array<std::string_view, 3>& legacy_installer_urls() {
  // Adjacent literals are joined at compile time, so the macro must expand to a string literal.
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

}  // namespace orv::desktop
