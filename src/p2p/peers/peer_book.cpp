/*
 * Loads and saves the remembered peer addresses as a capped JSON list. Both directions pass
 * addresses through BookBuilder, which applies the same normalising, own-address and duplicate
 * rules and says when the list is full. The save overloads all end in save_merged, which holds the
 * process mutex and then the file lock while it reads the old file, merges and replaces it.
 * Because the builder takes addresses first come, first served, the order of offers decides who
 * gets a place when there are too many.
 */
#include "p2p/peers/peer_book.h"

#include <algorithm>
#include <iterator>

#include "config/config.h"
#include "p2p/peers/peer_targets.h"
#include "platform/file_ops.h"
#include "platform/user_file_lock.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"
#include "util/json_record.h"
#include "util/text.h"

namespace orv {
template <>
struct JsonRecord<p2p::PeerBook> {
  static constexpr std::string_view kName = "PeerBook";
  static constexpr std::array kFields = {json_field<&p2p::PeerBook::peers>("peers")};
};
}  // namespace orv

namespace orv::p2p {
namespace {

// Unknown members may nest this deep below the top level.
constexpr size_t kPeerBookDepth = 128;

// The admission rule of the book: normalised, non-empty, not this node, not yet listed,
// while there is room. False once the list is full.
class BookBuilder {
 public:
  explicit BookBuilder(const config::Config& config) : config_(config) {}

  // The result tells whether there is still room, not whether the address was taken: blank,
  // duplicate and own addresses return true so that callers go on to the next one.
  bool offer(std::string_view text) {
    if (list_.size() >= kPeerBookCap) return false;
    std::string address = strip_tcp_scheme(text);
    if (address.empty() || listed_.count(address) > 0) return true;
    if (is_own_peer_address(config_, address)) return true;
    listed_.insert(address);
    list_.push_back(std::move(address));
    // The admission that fills the last place already returns false: with 511 listed, the 512th is
    // stored and the caller stops.
    return list_.size() < kPeerBookCap;
  }

  // The peer targets, then the official seeds.
  bool offer_targets() {
    // The return value has the meaning of offer(): false once the list is full, in which case
    // callers skip their own addresses.
    for (const std::string& a : collect_peer_targets(config_))
      if (!offer(a)) return false;
    for (const std::string& a : official_seed_addresses(config_))
      if (!offer(a)) return false;
    return true;
  }

  // Mutable so that a save can move the list out; the builder is not to be used after that.
  std::vector<std::string>& list() { return list_; }

 private:
  // Held by reference, so the configuration must outlive the builder.
  const config::Config& config_;
  std::vector<std::string> list_;
  // Holds the same addresses as list_ for quick duplicate checks, while list_ keeps the order in
  // which they were offered.
  std::set<std::string> listed_;
};

// The file's text; nothing when it does not exist (its metadata cannot be read).
Result<std::optional<std::string>> read_book_text(const std::filesystem::path& path) {
  if (!platform::file_ops().stat(path).ok()) return std::optional<std::string>();
  ORV_ASSIGN_OR_RETURN(std::string text, platform::file_ops().read_file(path, storage::kMaxPeerFileBytes));
  return std::optional<std::string>(std::move(text));
}

// The sorted, duplicate-free result is a precondition of the set_difference and binary_search
// calls in save_merged.
std::vector<std::string> normalised_unique(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& a : texts) out.push_back(strip_tcp_scheme(a));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status save_merged(const config::Config& config, const std::vector<std::string>& given_texts,
                   const std::vector<std::string>& forgotten_texts) {
  // The mutex keeps out other threads, the file lock below other processes. Both stay held until
  // the return, so that no other writer can change the file between the read and the replacement.
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, peerbook_write_mutex().lock());
  const std::filesystem::path path = peer_book_path(config);
  if (path.has_parent_path()) ORV_TRY(platform::file_ops().create_directories(path.parent_path()));
  // Another process (a second node on the same directory, a sync command) merges too.
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock, platform::lock_user_file(path));

  const std::vector<std::string> given = normalised_unique(given_texts);
  const std::vector<std::string> forgotten = normalised_unique(forgotten_texts);
  std::vector<std::string> old;
  // An old file that is missing, unreadable or unparsable adds no addresses, and the save
  // continues with the rest.
  if (Result<std::optional<std::string>> text = read_book_text(path); text.ok() && *text) {
    if (Result<PeerBook> book = read_peer_book_json(**text); book.ok()) old = normalised_unique(book->peers);
  }
  std::vector<std::string> kept_old;
  // Given addresses leave the old list because they are offered separately. With old {a, b, c},
  // given {b} and forgotten {c}, kept_old is {a}. Forgetting touches the old entries only, so an
  // address that is both given and forgotten is still offered.
  std::set_difference(old.begin(), old.end(), given.begin(), given.end(), std::back_inserter(kept_old));
  std::erase_if(kept_old, [&](const std::string& a) { return std::binary_search(forgotten.begin(), forgotten.end(), a); });

  // Which addresses get the places: the targets, the given ones, then the old file's.
  BookBuilder chosen(config);
  if (chosen.offer_targets()) {
    bool room = true;
    for (const std::string& a : given)
      if (!(room = chosen.offer(a))) break;
    for (size_t i = 0; room && i < kept_old.size(); ++i) room = chosen.offer(kept_old[i]);
  }
  // The file lists them in the usual order: the targets, then the rest in byte order.
  std::vector<std::string> rest(chosen.list().begin(), chosen.list().end());
  std::sort(rest.begin(), rest.end());
  // The second builder only restores the order. The rest still contains the targets, which it
  // skips as already listed; it cannot run out of room before the end, since the chosen list
  // respects the same cap.
  BookBuilder builder(config);
  if (builder.offer_targets()) {
    for (const std::string& a : rest)
      if (!builder.offer(a)) break;
  }
  ORV_TRY(storage::write_file_atomic(path, storage::user_file_write_options(),
                                     peer_book_to_json(PeerBook{std::move(builder.list())})));
  return {};
}

}  // namespace

std::filesystem::path peer_book_path(const config::Config& config) {
  std::string_view name = trim_white_space(config.p2p.peer_file);
  if (name.empty()) name = kDefaultPeerFileName;
  return storage::data_dir_paths(config.node.data_dir).data_dir / std::filesystem::path(name);
}

std::string peer_book_to_json(const PeerBook& book) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  write_json_record(w, book);
  return out;
}

Result<PeerBook> read_peer_book_json(std::string_view text) {
  return read_json_document<PeerBook>(text, kPeerBookDepth);
}

Result<std::set<std::string>> load_peer_book(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(std::optional<std::string> text, read_book_text(peer_book_path(config)));
  if (!text || trim_white_space(*text).empty()) return std::set<std::string>();
  Result<PeerBook> book = read_peer_book_json(*text);
  BookBuilder builder(config);
  // The targets are offered before the parse result is looked at; with the operands swapped, an
  // unparsable file would lose them as well.
  if (builder.offer_targets() && book.ok()) {
    for (const std::string& a : book->peers)
      if (!builder.offer(a)) break;
  }
  // Offer order decided only which addresses fit; the returned set is in byte order.
  return std::set<std::string>(builder.list().begin(), builder.list().end());
}

Status save_peer_book(const config::Config& config, const std::set<std::string>& addresses) {
  // Nothing is named as forgotten, so an address missing from the caller's set stays in the file
  // if there is room.
  return save_merged(config, std::vector<std::string>(addresses.begin(), addresses.end()), {});
}

Status save_peer_book(const config::Config& config, const std::vector<std::string>& addresses) {
  return save_merged(config, addresses, {});
}

Status save_peer_book(const config::Config& config, const std::vector<std::string>& addresses,
                      const std::vector<std::string>& forgotten) {
  return save_merged(config, addresses, forgotten);
}

PoisonMutex& peerbook_write_mutex() {
  // Never destroyed: a worker finishing during exit may still save.
  static PoisonMutex* mutex = new PoisonMutex("peerbook write");
  return *mutex;
}

}  // namespace orv::p2p
