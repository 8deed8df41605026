// The wallet file's JSON form: one field table per record drives the strict reader (errors
// say where reading stopped) and the pretty writer.

#include <array>

#include "util/json_record.h"
#include "wallet/wallet_file.h"

namespace orv {

template <>
struct JsonRecord<wallet::WalletKey> {
  using K = wallet::WalletKey;
  static constexpr std::string_view kName = "WalletKey";
  static constexpr std::array kFields = {
      json_field<&K::address>("address"),
      json_field<&K::public_key_hex>("public_key_hex"),
      json_field<&K::secret_key_hex>("secret_key_hex"),
      json_field<&K::label>("label"),
      json_field<&K::created_height>("created_height"),
  };
};

template <>
struct JsonRecord<wallet::WalletFile> {
  using W = wallet::WalletFile;
  static constexpr std::string_view kName = "WalletFile";
  // An absent default_index reads as none, in the object form only.
  static constexpr std::array kFields = {
      json_field<&W::version>("version"),
      json_field<&W::network>("network"),
      json_field<&W::keys>("keys"),
      json_optional_field<&W::default_index>("default_index"),
  };
};

}  // namespace orv

namespace orv::wallet {
namespace {

// Unknown members may nest this deep below the file's top-level object.
constexpr size_t kMaxDepth = 129;

}  // namespace

std::string wallet_file_to_json(const WalletFile& wallet) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  write_json_record(w, wallet);
  return out;
}

Result<WalletFile> read_wallet_file_json(std::string_view text) {
  return read_json_document<WalletFile>(text, kMaxDepth);
}

Result<std::vector<WalletKey>> read_wallet_key_json(std::string_view text) {
  return read_json_document<std::vector<WalletKey>>(text, kMaxDepth);
}

}  // namespace orv::wallet
