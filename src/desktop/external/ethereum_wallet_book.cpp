/*
 * Turns the JSON text of the Ethereum wallet book into the in-memory book and back, with each
 * private key held in two forms: the stored text and the usable hexadecimal digits. Loading
 * parses, normalizes, then opens the sealed keys; writing seals, serializes, then replaces the
 * file atomically. The serializer writes only the stored form, so sealing has to come before it. A
 * file that cannot be read is renamed before the default book takes its place, and a flag tells
 * the caller when even the rename failed.
 */
#include "desktop/external/ethereum_wallet_book.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "util/clock.h"
#include "records/records.h"
#include "util/json_record.h"
#include "util/text.h"
#include "wallet/secret_seal.h"

namespace orv::desktop {
namespace {

// The entry and the book as the file holds them: the key member is the stored text.
struct StoredEntry {
  std::string address;
  std::string private_key_hex;
  std::string label;
  uint64_t created_unix = 0;
};
struct StoredBook {
  std::vector<StoredEntry> wallets;
  uint64_t selected_index = 0;
  std::string rpc_url;
  uint64_t chain_id = 1;
};

constexpr size_t kBookMaxDepth = 64;

}  // namespace
}  // namespace orv::desktop

namespace orv {
template <>
struct JsonRecord<desktop::StoredEntry> {
  static constexpr std::string_view kName = "EthereumWalletEntry";
  static constexpr std::array kFields = {
      json_field<&desktop::StoredEntry::address>("address"),
      json_field<&desktop::StoredEntry::private_key_hex>("private_key_hex"),
      json_field<&desktop::StoredEntry::label>("label"),
      json_field<&desktop::StoredEntry::created_unix>("created_unix"),
  };
};
template <>
struct JsonRecord<desktop::StoredBook> {
  static constexpr std::string_view kName = "EthereumWalletBook";
  // The array form of the book may stop early, even at no values, while the entry record sets no
  // minimum and its array form needs all four.
  static constexpr size_t kMinArrayLength = 0;
  static constexpr std::array kFields = {
      json_optional_field<&desktop::StoredBook::wallets>("wallets"),
      json_optional_field<&desktop::StoredBook::selected_index>("selected_index"),
      json_optional_field<&desktop::StoredBook::rpc_url>("rpc_url"),
      json_optional_field<&desktop::StoredBook::chain_id>("chain_id"),
  };
};
}  // namespace orv

namespace orv::desktop {

Result<EthereumWalletBook> parse_ethereum_wallet_book(std::string_view text) {
  StoredBook stored;
  // Set before the read, so a text without rpc_url keeps the default endpoint.
  stored.rpc_url = std::string(default_ethereum_rpc_url());
  JsonReader r(text, kBookMaxDepth);
  ORV_TRY(JsonCodec<StoredBook>::read(r, stored));
  ORV_TRY(r.finish());
  EthereumWalletBook book;
  book.selected_index = stored.selected_index;
  book.rpc_url = std::move(stored.rpc_url);
  book.chain_id = stored.chain_id;
  for (StoredEntry& e : stored.wallets) {
    EthereumWalletEntry entry;
    entry.address = std::move(e.address);
    entry.label = std::move(e.label);
    entry.created_unix = e.created_unix;
    // The key text goes to one of the two members only. A plain key leaves stored_key empty, which
    // is what makes seal_ethereum_wallet_keys pick the entry up at the next write.
    if (wallet::is_sealed_wallet_secret(e.private_key_hex)) {
      entry.stored_key = std::move(e.private_key_hex);
    } else {
      entry.private_key_hex = std::move(e.private_key_hex);
    }
    book.wallets.push_back(std::move(entry));
  }
  return book;
}

void normalize_ethereum_wallet_book(EthereumWalletBook& book) {
  const uint64_t count = book.wallets.size();
  // An index past the end moves to the last entry: 7 with three wallets becomes 2. Zero wallets
  // are handled apart, because count - 1 would wrap to the largest uint64_t.
  if (book.selected_index >= count) book.selected_index = count == 0 ? 0 : count - 1;
  if (trim_white_space(book.rpc_url).empty()) book.rpc_url = std::string(default_ethereum_rpc_url());
  if (book.chain_id == 0) book.chain_id = 1;
}

void open_ethereum_wallet_keys(EthereumWalletBook& book) {
  for (EthereumWalletEntry& entry : book.wallets) {
    // Skips entries with nothing sealed and those already opened, so calling this again does not
    // replace a usable key.
    if (entry.stored_key.empty() || !entry.private_key_hex.empty()) continue;
    Result<std::vector<uint8_t>> bytes = wallet::wallet_secret_bytes(entry.stored_key);
    // Only exactly 32 bytes become a key. After a failure or another length private_key_hex stays
    // empty, which signing_address later reports as a locked key.
    if (bytes.ok() && bytes->size() == 32) {
      chain::Hash32 secret{};
      std::copy(bytes->begin(), bytes->end(), secret.begin());
      entry.private_key_hex = chain::hash32_to_hex(secret);
      secret.fill(0);
    }
    // Wipes the opened bytes for a wrong length too, not just after a successful copy.
    if (bytes.ok()) std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  }
}

Status seal_ethereum_wallet_keys(EthereumWalletBook& book) {
  // The sealed texts are gathered here and moved into the book only after the last one succeeded,
  // so an error at the third of five entries leaves all five as they were.
  std::vector<std::string> sealed(book.wallets.size());
  for (size_t i = 0; i < book.wallets.size(); ++i) {
    const EthereumWalletEntry& entry = book.wallets[i];
    // A stored form is final here, even when its key could not be opened: the text goes back to
    // the file unchanged.
    if (!entry.stored_key.empty()) continue;
    Result<chain::Hash32> parsed = chain::parse_hash32_hex(entry.private_key_hex);
    if (!parsed.ok()) {
      return Error(fmt::format("Ethereum wallet {} has no 32-byte private key to store", entry.address));
    }
    chain::Hash32 secret = *parsed;
    parsed->fill(0);
    Result<std::string> text = wallet::seal_wallet_secret(secret);
    secret.fill(0);
    if (!text.ok()) return std::move(text).error().context("seal Ethereum private key");
    sealed[i] = std::move(text).value();
  }
  for (size_t i = 0; i < sealed.size(); ++i) {
    // An empty slot marks an entry that was skipped above and keeps its stored_key.
    if (!sealed[i].empty()) book.wallets[i].stored_key = std::move(sealed[i]);
  }
  return {};
}

std::string serialize_ethereum_wallet_book(const EthereumWalletBook& book) {
  StoredBook stored;
  stored.selected_index = book.selected_index;
  stored.rpc_url = book.rpc_url;
  stored.chain_id = book.chain_id;
  for (const EthereumWalletEntry& e : book.wallets) {
    // Takes stored_key, never the plain digits. An entry not sealed yet would therefore be written
    // with an empty key text.
    stored.wallets.push_back({e.address, e.stored_key, e.label, e.created_unix});
  }
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  JsonCodec<StoredBook>::write(w, stored);
  return out;
}

EthereumWalletBookLoad load_ethereum_wallet_book_file(const std::filesystem::path& path) {
  EthereumWalletBookLoad load;
  load.book = default_ethereum_wallet_book();
  platform::FileOps& ops = platform::file_ops();
  if (!ops.stat_no_follow(path).ok()) return load;  // no book yet
  std::optional<Error> fault;
  Result<std::string> text = ops.read_file(path, kMaxEthereumWalletBookBytes);
  if (!text.ok()) {
    fault = text.error();
  } else if (Result<EthereumWalletBook> book = parse_ethereum_wallet_book(*text); book.ok()) {
    load.book = std::move(book).value();
    normalize_ethereum_wallet_book(load.book);
    open_ethereum_wallet_keys(load.book);
    return load;
  } else {
    fault = book.error();
  }
  // Appends to the file name without a separator, so at Unix time 1700000000 the copy is
  // "ethereum-wallets.json.corrupt-1700000000" in the same directory.
  std::filesystem::path aside = path;
  aside += fmt::format(".corrupt-{}", wall_clock()->now_unix_secs());
  if (Status moved = ops.rename(path, aside); moved.ok()) {
    load.notice = fmt::format(
        "Ethereum wallet book {} could not be read ({}); it was kept as {} and no Ethereum wallets were loaded.",
        path.string(), fault->full_text(), aside.string());
  } else {
    // The unreadable file is still at its path and a save would replace it.
    // write_ethereum_wallet_book_file does not look at this flag, so the caller has to.
    load.save_blocked = true;
    load.notice = fmt::format(
        "Ethereum wallet book {} could not be read ({}) nor kept aside ({}); it is left untouched and Ethereum "
        "wallet changes are not saved.",
        path.string(), fault->full_text(), moved.error().full_text());
  }
  return load;
}

Status write_ethereum_wallet_book_file(const std::filesystem::path& path, EthereumWalletBook& book) {
  ORV_TRY(platform::file_ops().create_directories(path.parent_path()));
  // A key that cannot be sealed ends the save before the file is touched. New sealed texts stay in
  // the caller's book even if the write below fails, so a retry does not seal them again.
  ORV_TRY(seal_ethereum_wallet_keys(book));
  storage::AtomicWriteOptions options;
  options.always_flush = true;
  options.mode = platform::kOwnerOnlyFileMode;
  auto written = storage::write_file_atomic(path, options, serialize_ethereum_wallet_book(book));
  if (!written.ok()) return std::move(written).error().context(fmt::format("write {}", path.string()));
  return {};
}

const EthereumWalletEntry* selected_ethereum_wallet(const EthereumWalletBook& book) {
  if (book.wallets.empty()) return nullptr;
  // Points into the book's vector, so the pointer holds only until wallets is changed. Index 9
  // with two wallets gives the second entry.
  return &book.wallets[std::min<uint64_t>(book.selected_index, book.wallets.size() - 1)];
}

}  // namespace orv::desktop
