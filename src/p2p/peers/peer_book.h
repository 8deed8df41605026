#pragma once
// The peer book: the node's memory of peer addresses between runs, "peers.json" (or
// `p2p.peer_file`) in the data directory, at most 512 normalised addresses, the peer targets
// first. Writers merge the file they find under one process-wide lock and the file's
// cross-process lock, so concurrent savers never lose each other's addresses.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

inline constexpr std::string_view kDefaultPeerFileName = "peers.json";
inline constexpr size_t kPeerBookCap = 512;

struct PeerBook {
  std::vector<std::string> peers;
};

// The data directory joined with `p2p.peer_file` trimmed, or "peers.json" when blank; an
// absolute peer file name stands alone.
std::filesystem::path peer_book_path(const config::Config& config);

// The file text: two-space pretty JSON, one address per line, no final new line.
std::string peer_book_to_json(const PeerBook& book);
// The object form ({"peers": [...]}, unknown members ignored) or the positional form
// ([[...]]); only white space may follow.
Result<PeerBook> read_peer_book_json(std::string_view text);

// The remembered addresses: empty for a missing or blank file; for any other file the peer
// targets, the official seeds and then the file's entries (nothing of them when it does not
// parse), normalised, never this node's own, at most 512. Fails only when an existing file
// cannot be read. Takes no lock.
Result<std::set<std::string>> load_peer_book(const config::Config& config);

// Merges `addresses` into the file: the peer targets and official seeds first, then the old
// file's entries and the given ones in byte order, never this node's own, at most 512. When
// they do not all fit, the given ones go ahead of the old file's, so that a full book still
// takes a new peer. The file is replaced whole, flushed with its directory. Fails with
// "peerbook write mutex poisoned", the directory's or the write's error; the old file then
// stays.
Status save_peer_book(const config::Config& config, const std::set<std::string>& addresses);
Status save_peer_book(const config::Config& config, const std::vector<std::string>& addresses);
// The same, with the old file's entries named in `forgotten` left out (addresses the caller
// evicted from its own set).
Status save_peer_book(const config::Config& config, const std::vector<std::string>& addresses,
                      const std::vector<std::string>& forgotten);

// The process-wide lock of every writer of the file.
PoisonMutex& peerbook_write_mutex();

}  // namespace orv::p2p
