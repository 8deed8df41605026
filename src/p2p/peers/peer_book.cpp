#include "p2p/peers/peer_book.h"

#include <algorithm>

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

  bool offer(std::string_view text) {
    if (list_.size() >= kPeerBookCap) return false;
    std::string address = strip_tcp_scheme(text);
    if (address.empty() || listed_.count(address) > 0) return true;
    if (is_own_peer_address(config_, address)) return true;
    listed_.insert(address);
    list_.push_back(std::move(address));
    return list_.size() < kPeerBookCap;
  }

  // The peer targets, then the official seeds.
  bool offer_targets() {
    for (const std::string& a : collect_peer_targets(config_))
      if (!offer(a)) return false;
    for (const std::string& a : official_seed_addresses(config_))
      if (!offer(a)) return false;
    return true;
  }

  std::vector<std::string>& list() { return list_; }

 private:
  const config::Config& config_;
  std::vector<std::string> list_;
  std::set<std::string> listed_;
};

// The file's text; nothing when it does not exist (its metadata cannot be read).
Result<std::optional<std::string>> read_book_text(const std::filesystem::path& path) {
  if (!platform::file_ops().stat(path).ok()) return std::optional<std::string>();
  ORV_ASSIGN_OR_RETURN(std::string text, platform::file_ops().read_file(path, storage::kMaxPeerFileBytes));
  return std::optional<std::string>(std::move(text));
}

Status save_merged(const config::Config& config, std::vector<std::string> given) {
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, peerbook_write_mutex().lock());
  const std::filesystem::path path = peer_book_path(config);
  if (path.has_parent_path()) ORV_TRY(platform::file_ops().create_directories(path.parent_path()));
  // Another process (a second node on the same directory, a sync command) merges too.
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock, platform::lock_user_file(path));

  std::vector<std::string> working;
  working.reserve(given.size());
  for (const std::string& a : given) working.push_back(strip_tcp_scheme(a));
  if (Result<std::optional<std::string>> old = read_book_text(path); old.ok() && *old) {
    if (Result<PeerBook> book = read_peer_book_json(**old); book.ok())
      for (const std::string& a : book->peers) working.push_back(strip_tcp_scheme(a));
  }
  std::sort(working.begin(), working.end());
  working.erase(std::unique(working.begin(), working.end()), working.end());

  BookBuilder builder(config);
  if (builder.offer_targets()) {
    for (const std::string& a : working)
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
  if (builder.offer_targets() && book.ok()) {
    for (const std::string& a : book->peers)
      if (!builder.offer(a)) break;
  }
  return std::set<std::string>(builder.list().begin(), builder.list().end());
}

Status save_peer_book(const config::Config& config, const std::set<std::string>& addresses) {
  return save_merged(config, std::vector<std::string>(addresses.begin(), addresses.end()));
}

Status save_peer_book(const config::Config& config, const std::vector<std::string>& addresses) {
  return save_merged(config, addresses);
}

PoisonMutex& peerbook_write_mutex() {
  // Never destroyed: a worker finishing during exit may still save.
  static PoisonMutex* mutex = new PoisonMutex("peerbook write");
  return *mutex;
}

}  // namespace orv::p2p
