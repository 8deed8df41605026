#pragma once
// The files of the canonical chain published on the official download host: where they lie,
// and the readers of the tip record and of the chain tails. Files exist for "mainnet" and
// "testnet" only; every URL list of another network is empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "storage/persisted_chain_record.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace orv::sync {

// Deployment setting: the HTTPS host that publishes the official snapshot files.
inline constexpr std::string_view kOfficialDownloadHost = "downloads.orvex.org";
// Environment variable that replaces the host (tests point it at a fake service). Only a
// host name or address with an optional port is taken; anything else keeps the default.
inline constexpr std::string_view kOfficialDownloadHostVariable = "ORV_OFFICIAL_DOWNLOAD_HOST";

// The host in force: the variable's value when it is a plain host[:port], else the default.
std::string official_download_host();

// "tip.json": what the current canonical tip is and the digest of the full snapshot of the
// same generation.
struct OfficialTipSnapshot {
  std::string network;
  uint32_t height = 0;
  std::string tip_hash;
  std::optional<std::string> chain_sha256;
  std::optional<uint64_t> published_at_unix;
  friend bool operator==(const OfficialTipSnapshot&, const OfficialTipSnapshot&) = default;
};

// A tail file: the last blocks of the canonical chain, consecutive from `start_height`.
struct OfficialTailSnapshot {
  std::string network;
  uint32_t start_height = 0;
  uint32_t tip_height = 0;
  std::string tip_hash;
  std::vector<chain::Block> blocks;
  friend bool operator==(const OfficialTailSnapshot&, const OfficialTailSnapshot&) = default;
};

// The tip record's URL (one entry), empty off mainnet and testnet.
std::vector<std::string> official_tip_url(std::string_view network);
// The five tail URLs, sizes 64, 256, 1024, 2048 and 4096 in that order.
std::vector<std::string> official_tail_urls(std::string_view network);
// The full snapshot URLs in the order they are tried: "snapshots/chain.json", then
// "canonical-chain.json".
std::vector<std::string> official_full_snapshot_urls(std::string_view network);

// The size N of the first path piece "tail-N.json" (N: an optional "+" and decimal digits
// that fit 32 bits); 4294967295 when no piece qualifies.
uint32_t tail_size_from_url(std::string_view url);

// Object or array form; unknown members ignored; the strict reader's texts and positions.
Result<OfficialTipSnapshot> read_official_tip_snapshot(std::string_view bytes);
Result<OfficialTailSnapshot> read_official_tail_snapshot(std::string_view bytes);

// The readers of the large files over a source of pieces (a downloaded file), so that the text
// is never held whole: a tail, and a full snapshot as the strict reader of the chain file
// takes it. An error of the source is returned as it is.
Result<OfficialTailSnapshot> read_official_tail_stream(JsonReader::Source source);
Result<storage::PersistedChainState> read_official_snapshot_stream(JsonReader::Source source);

}  // namespace orv::sync
