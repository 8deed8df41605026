#pragma once
// The live chain data panel as view records: its section titles, the chain facts grid, the
// recent chain blocks table with its provisional rows, the peers view (list and web map
// placement), the miner telemetry and the hash-rate meters, and the mined-block card. Pure
// functions of the record and clock readings; gui/ draws them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/gui_types.h"
#include "desktop/data/wallet_snapshot.h"

namespace orv::desktop {

struct DesktopApp;

// ---- Heights, tips, sections ----------------------------------------------------------
// The largest of the local tip, the network tip, the observed height and a catch-up target
// seen at most 180 s ago (exactly 180 s still counts).
uint32_t best_known_height(const DesktopApp& app, Instant now);
// Local and network tips at one non-zero height with two different non-blank hashes.
bool competing_tips(const WalletSnapshot& snapshot);
// "disabled", or "{} global live / {} direct / {} known / {mode}".
std::string p2p_summary_text(const WalletSnapshot& snapshot);

struct LiveChainTitles {
  std::string live;    // "Live chain data   |   {network}   |   {height part}"
  std::string peers;   // "Peers / block stream   |   {} direct   |   {} known"
  std::string recent;  // "Recent chain blocks   |   {height part}"
};
LiveChainTitles live_chain_titles(const DesktopApp& app, Instant now);

struct FactRow {
  std::string icon, label, value, tooltip;
  bool notice = false;  // the chain notice: one cell of text, no icon
};
std::vector<FactRow> chain_facts_rows(const DesktopApp& app, const std::string& p2p_text);

struct ExplorerLink {
  std::string url;
  std::string hover;
};
// The "Explorer:" row of the panel: the main page and the eight list routes.
std::vector<ExplorerLink> live_chain_explorer_links();

inline constexpr std::string_view kPooledMiningNotice =
    "Pooled mining is active on mainnet after #9999. VUK native coin is enabled after network activation.";

// ---- Recent chain blocks ---------------------------------------------------------------
struct BlockCell {
  std::string text;
  bool highlight = false;  // amber, slanted, with the hover text
  bool hint = false;       // amber hint label, always with the hover text
  bool monospace = false;
  bool pill = false;        // a pool pill
  bool pill_latest = false; // brown pill in the latest or competing row, blue otherwise
  std::string hover;        // shown for highlighted, hint and pill cells
};
struct BlockTableRow {
  std::vector<BlockCell> cells;  // Block, Reward, Txs, Age, Mined by, Hash
  std::optional<ExplorerLink> link;  // none: a plain "-"
};
struct RecentBlocksView {
  bool loading = false;
  std::optional<std::string> competing_notice;
  std::optional<std::string> catching_up_notice;
  bool empty = true;
  std::vector<BlockTableRow> rows;  // the header row not included
};
inline constexpr std::string_view kRecentBlocksEmpty =
    "No chain blocks loaded yet. Local disk state loads first; network catch-up runs detached.";
inline constexpr std::string_view kRecentBlocksLoadingNote =
    "Recent blocks stay visible while ORV Rure checks whether the official/network tip moved.";
std::string format_block_producer_label(const RecentBlockRow& row, std::string_view payout_address);
// `now_unix` for the ages; `sync_running` the process-wide sync flag.
RecentBlocksView recent_blocks_view(const DesktopApp& app, Instant now, uint64_t now_unix, bool sync_running);

// ---- Peers / block stream ----------------------------------------------------------------
std::string format_elapsed_short(std::optional<uint64_t> seconds);
std::string peer_display_name(const PeerRow& peer);
std::string format_peer_label(const PeerRow& peer);
std::string peer_role_text(const PeerRow& peer);
enum class PeerStatus : uint8_t { kDirect, kOnline, kOffline };
PeerStatus peer_status(const PeerRow& peer);

struct PeerListRow {
  PeerStatus status = PeerStatus::kOffline;
  std::string status_text;  // " direct", " online", " offline"
  std::string label, height, tip, role;
};
struct LocalMinerRow {
  bool online = false;
  std::string address;  // shortened payout address, or "Guest"
  std::string rate;
  std::string state;  // "idle" or "mining"
};
struct PeersView {
  bool loading = false;
  bool list_mode = false;
  float zoom = 1;
  LocalMinerRow local;
  std::vector<PeerListRow> rows;
};
PeersView peers_view(const DesktopApp& app, bool sync_running);
inline constexpr std::string_view kPeersLoadingNote =
    "ORV Rure shows cached/local state first, then refreshes official/direct peer telemetry when the "
    "bounded catch-up pulse completes.";

// The web map's placement: identities land on fixed spots of a stylised map, never on a real
// location.
uint64_t fnv1a64(std::string_view bytes);
struct MapSpot {
  double lon = 0, lat = 0;
};
MapSpot map_spot(std::string_view identity, bool local);
struct WebMapSize {
  float canvas_height = 0, column_width = 0, tile_height = 0;
};
WebMapSize web_map_size(float zoom);
float pool_ring_radius(float zoom, uint64_t active_miners);
// The identity a peer is placed by: node id, miner address, listen or observed address, label.
std::string_view peer_map_identity(const PeerRow& peer);

// ---- Miner telemetry and meters ------------------------------------------------------------
struct TelemetryHeader {
  bool cpu_active = false, gpu_active = false, bar_active = false;
  std::string cpu_text, gpu_text;
  float bar_width = 0;
  float fill = 0;  // 0 to 1 of the bar
  std::string hover;
};
// `available`: the width the row leaves for the bar.
TelemetryHeader telemetry_header(const DesktopApp& app, float available);
std::vector<FactRow> miner_telemetry_rows(const DesktopApp& app);
// The fraction of a meter or bar: current against the larger of record and current, at least 1.
float meter_fill(double current, double record);
struct MeterView {
  std::string name;
  double current = 0, record = 0;
  bool active = false;
  float fill = 0;
  std::string hover;
  std::string rate;
  float gap_after = 0;
};
std::vector<MeterView> hashrate_meters(const DesktopApp& app);

// ---- Mined-block card ------------------------------------------------------------------
struct MinedCardView {
  std::string icon, title, line, hash, note;
};
// None while visuals are off or no block was mined.
std::optional<MinedCardView> mined_block_card(const DesktopApp& app, Instant now);

}  // namespace orv::desktop
