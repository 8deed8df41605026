/*
 * Turns the app's snapshot, preferences and mining counters into finished texts, table cells,
 * links and sizes for the chain, block, peer and miner panels. The builders read the app record
 * through const references and keep nothing between calls, so they can run in any order.
 * best_known_height and competing_tips settle how the local chain stands against the network, and
 * both the section titles and the block table rest on them. Small label and status helpers fill
 * the peer rows, while the header and the meters share one way of scaling a hash rate against its
 * record.
 */
#include "desktop/app/chain_views.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "desktop/app/desktop_app.h"
#include "desktop/app/explorer_links.h"
#include "desktop/app/frame_logic.h"
#include "desktop/app/wallet_numbers.h"
#include "desktop/app/widget_rules.h"
#include "desktop/base/formatters.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Heights are unsigned, so both helpers stop at the ends of the range instead of wrapping: 3 - 5
// gives 0, and the maximum + 1 stays the maximum.
uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
uint32_t sat_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

// The height part of two section titles; `fallback` when local is at the best known height.
std::string height_part(const WalletSnapshot& s, uint32_t best, const std::string& fallback) {
  // Tested before the height comparison because competing tips have equal heights; the fallback
  // could otherwise hide the disagreement behind a single number.
  if (competing_tips(s)) return fmt::format("local #{} / network #{}", s.tip_height, s.network_height);
  if (s.tip_height < best) return fmt::format("local #{} / network #{}", s.tip_height, best);
  return fallback;
}

}  // namespace

uint32_t best_known_height(const DesktopApp& app, Instant now) { return catch_up_target_height(app, now); }

// True when both sides stand at the same nonzero height with different hashes. Blank hashes are
// excluded, so a hash that hasn't arrived isn't taken for a rival tip. The hashes themselves are
// compared untrimmed and case-sensitively.
bool competing_tips(const WalletSnapshot& s) {
  return s.tip_height != 0 && s.network_height == s.tip_height && !blank(s.tip_hash) && !blank(s.network_tip_hash) &&
         s.tip_hash != s.network_tip_hash;
}

std::string p2p_summary_text(const WalletSnapshot& s) {
  if (!s.p2p_enabled) return "disabled";
  // Relay capability wins over the NAT flag, so a node with both set is shown as relay capable.
  const std::string_view mode = s.relay_capable ? "relay capable" : s.nat_private ? "NAT/private" : "outbound";
  return fmt::format("{} global live / {} direct / {} known / {}", s.globally_live_peers, s.direct_reachable_peers,
                     s.known_peers, mode);
}

LiveChainTitles live_chain_titles(const DesktopApp& app, Instant now) {
  const WalletSnapshot& s = app.snapshot;
  const uint32_t best = best_known_height(app, now);
  LiveChainTitles t;
  t.live = fmt::format("Live chain data   |   {}   |   {}", s.network,
                       height_part(s, best, fmt::format("#{}", s.tip_height)));
  t.peers = fmt::format("Peers / block stream   |   {} direct   |   {} known", s.direct_reachable_peers, s.known_peers);
  // Rows are taken as newest first, so the front one gives the latest height; the empty check
  // keeps front() off an empty list and yields 0.
  const uint32_t latest = s.recent_blocks.empty() ? 0 : s.recent_blocks.front().height;
  t.recent = fmt::format("Recent chain blocks   |   {}", height_part(s, best, fmt::format("latest #{}", latest)));
  return t;
}

// Builds the rows in display order. p2p_text is used as given rather than derived here, so the
// caller decides what the P2P row says.
std::vector<FactRow> chain_facts_rows(const DesktopApp& app, const std::string& p2p_text) {
  const WalletSnapshot& s = app.snapshot;
  const auto& matrix = app.matrixchain_figures.texts;
  // Activation is judged for the block after the tip: with activation at 1000, a tip of 999
  // already counts as active. The 64-bit sum can't wrap even at the largest 32-bit height.
  const uint64_t next_height = uint64_t{s.tip_height} + 1;
  std::vector<FactRow> rows = {
      {"network", "Network", s.network, "Current installed network channel. Mainnet and Testnet are separate apps."},
      {"height", "Local height", std::to_string(s.tip_height), "Current locally validated best block height."},
      {"best-block", "Local tip", shorten_middle(s.tip_hash),
       "Hash of the current locally validated best block. A same-height network candidate is displayed separately "
       "until fork choice converges."},
      {"mempool-tx", "Mempool tx", std::to_string(s.mempool_count), "Transactions known locally and waiting to be mined."},
      {"coinbase-maturity", "Coinbase maturity", fmt::format("{} blocks", s.coinbase_maturity),
       "Mining rewards become spendable after this many confirmations."},
      {"block-target", "Block target", fmt::format("{} seconds", s.target_spacing_secs),
       "The difficulty adjustment aims for this average block time."},
      {"height", "Known network tip",
       s.network_height == 0 ? "discovering" : fmt::format("#{} {}", s.network_height, shorten_middle(s.network_tip_hash)),
       "Latest official/direct network tip currently visible to the GUI. Used only for transparency and sync progress, "
       "not as consensus by itself."},
      {"block-target", "Recent avg block time",
       s.avg_spacing_10 == 0 ? "collecting" : fmt::format("{}s / {}s", s.avg_spacing_10, s.avg_spacing_20),
       "Average spacing over recent 10 / 20 local blocks. This helps decide whether a future DAA consensus review is "
       "actually needed."},
      {"i", "DAA observation", s.daa_text, "Telemetry only. ORV Rure does not change difficulty adjustment rules."},
      {"next-reward", "Next reward", fmt::format("{} ORV", s.next_reward),
       "Base ORV block subsidy for the next block, before transaction fees."},
      {"halving-interval", "Halving interval", fmt::format("{} blocks", format_u64_grouped(s.halving_interval)),
       "How often the ORV block subsidy halves."},
      {"pow-bits", "PoW bits", s.pow_bits, "Compact proof-of-work target currently used by blocks."},
      {"p2p-peers", "P2P peers", p2p_text,
       "Direct peers are active TCP connections. Relay capable means this node can advertise a public address; "
       "NAT/private nodes still help with outbound block/tx relay."},
  };
  // The rows are built in two parts so that this optional notice lands between the P2P row and the
  // ONS row. It has no key or label, just text and a set flag.
  if (!blank(s.chain_notice)) rows.push_back({"", "", s.chain_notice, "", true});
  // The matrix texts are read by position, so their order has to stay melted supply, maximum
  // supply, total ENJ infused, ENJ per VUK.
  const std::vector<FactRow> rest = {
      {"ons", "ONS", fmt::format("{} names", s.ons_name_count), "Number of ONS names registered on the active chain."},
      {"mining-controls", "Pools",
       fmt::format("{} pools / {}", s.pool_count, next_height < s.pools_activation_height ? "pending" : "active"),
       "Deterministic non-custodial pooled mining with direct PPLNS coinbase outputs."},
      {"verified", "Verified Governance",
       next_height < s.governance_activation_height
           ? fmt::format("activates at #{}", s.governance_activation_height)
           : fmt::format("{} wallets / {} pools / {} mods", s.verified_wallet_count, s.verified_pool_count,
                         s.moderator_count),
       "Verified Governance v1: VUK-locked verified wallets/pools, report cases, elected moderators and bounded "
       "slashing primitives. No admin custody or manual override."},
      {"verified", "Report cases", std::to_string(s.report_case_count),
       "On-chain report cases. Reports are signals, not automatic slashes; moderator/governance review is required."},
      {"orv", "Initial max ORV supply", "21,000,000", "The original ORV hard cap before future ORV melt mechanics."},
      {"next-reward", "Mined ORV supply", s.mined_supply,
       "Cumulative ORV block subsidy minted up to the current local chain height. Transaction fees are not newly "
       "minted supply."},
      {"melt", "Melted ORV supply", s.melted_orv,
       "ORV permanently melted/redeemed for native VUK Coin after HF116 activation."},
      {"orv", "True max ORV supply", s.true_max_supply, "Initial max ORV supply minus melted ORV."},
      {"infuse", "Active VUK inside ORV", s.active_infused_vuk,
       "Claimable native VUK Coin currently inside the true ORV supply container."},
      {"infuse", "Lifetime VUK infused into ORV", s.lifetime_infused_vuk,
       "Cumulative VUK Coin ever infused into ORV. This is monotonic and does not decrease on ORV melts."},
      {"infuse", "Per ORV infusion", s.vuk_per_orv,
       "Average native VUK Coin backing per ORV. Melting ORV reduces ORV supply and active VUK proportionally, so "
       "this ratio does not drop from the melt itself."},
      {"vuk", "Initial max VUK supply", "105,000,000 VUK",
       "Native VUK Coin fixed supply on ORV. VUK Token on Enjin Matrixchain is fetched separately for tokenomics "
       "telemetry."},
      {"melt", "Melted VUK supply", matrix[0],
       "VUK Token supply melted/redeemed on Enjin Matrixchain. Fetched directly from Matrixchain RPC when available; "
       "this is telemetry, not ORV consensus."},
      {"vuk", "True max VUK supply", matrix[1],
       "Current VUK Token max supply after melts on Enjin Matrixchain. Direct Matrixchain telemetry; ORV consensus "
       "still treats native VUK Coin separately."},
      {"vuk-token", "Total infused ENJ into all VUK", matrix[2],
       "Total ENJ infused into VUK Token on Enjin Matrixchain. Direct Matrixchain telemetry when available."},
      {"vuk-token", "Per VUK infusion", matrix[3],
       "Average ENJ infusion per VUK Token on Enjin Matrixchain. Direct Matrixchain telemetry when available."},
  };
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

std::vector<ExplorerLink> live_chain_explorer_links() {
  std::vector<ExplorerLink> links = {{std::string(explorer_base_url()), "Open ORV Explorer"}};
  const std::array<std::pair<std::string_view, std::string_view>, 8> routes = {{
      {"blocks", "Open blocks in ORV Explorer"},
      {"txs", "Open transactions in ORV Explorer"},
      {"addresses", "Open addresses in ORV Explorer"},
      {"activity", "Open activity in ORV Explorer"},
      {"assets", "Open ORV/VUK assets in ORV Explorer"},
      {"ons", "Open ONS in ORV Explorer"},
      {"pools", "Open pools in ORV Explorer"},
      {"library", "Open library in ORV Explorer"},
  }};
  // The base link is already first in the list, and the route links follow in the array's order.
  for (const auto& [route, hover] : routes) links.push_back({explorer_hash_route(route), std::string(hover)});
  return links;
}

// ---- Recent chain blocks ---------------------------------------------------------------

std::string format_block_producer_label(const RecentBlockRow& row, std::string_view payout_address) {
  // Pool checks come first, so a pool block shows the pool even when this wallet mined it. A pool
  // without a name falls back to its shortened id, then to the bare word.
  if (row.pool_block && !blank(row.pool_name)) return row.pool_name;
  if (row.pool_block && !blank(row.pool_id)) return fmt::format("pool {}", shorten_middle(row.pool_id));
  if (row.pool_block) return "pool";
  const std::string_view payout = trim_white_space(payout_address);
  // The empty check matters: without it, an unset payout address would equal a blank payee and
  // label a stranger's block as "you". Both sides are trimmed before they are compared.
  if (row.mined_by_wallet || (!payout.empty() && payout == trim_white_space(row.payee))) return "you";
  if (!row.payee_names.empty()) return row.payee_names.front();
  if (!blank(row.payee)) return shorten_middle(row.payee);
  return "Guest";
}

namespace {

constexpr std::string_view kCompetingHover =
    "Independent network sources report a different block hash at the same height as the local validated tip. "
    "This is shown separately from local history; it is not inserted into local chain data until full "
    "validation/fork-choice succeeds.";
constexpr std::string_view kPendingTipHover =
    "Latest known network block is provisional and has not been locally fetched/validated yet. Treat mined blocks "
    "as pending until local consensus replay catches up.";
constexpr std::string_view kFetchingHover =
    "ORV Rure knows the network tip is ahead and is fetching the missing intermediate blocks. Mining waits for the "
    "higher-work chain view; this row is informational only.";
constexpr std::string_view kGapHover =
    "There is a gap between visible local block rows. ORV Rure is fetching those intermediate blocks before "
    "treating the list as complete.";

BlockCell highlighted(std::string text, std::string_view hover, bool monospace = false) {
  BlockCell c;
  c.text = std::move(text);
  c.highlight = true;
  c.monospace = monospace;
  c.hover = std::string(hover);
  return c;
}

BlockCell hinted(std::string text, std::string_view hover) {
  BlockCell c;
  c.text = std::move(text);
  c.hint = true;
  c.hover = std::string(hover);
  return c;
}

// from and to are the first and last missing heights, both inclusive, and missing is their count;
// the caller works out all three. Six cells are filled to match the columns of the block rows.
BlockTableRow gap_row(uint32_t from, uint32_t to, uint32_t missing, std::string_view mined_by, std::string_view hover) {
  BlockTableRow row;
  row.cells = {highlighted(fmt::format("gap #{}..#{}", from, to), hover),
               highlighted(fmt::format("fetching {} block(s)", missing), hover),
               hinted("-", hover),
               hinted("syncing", hover),
               hinted(std::string(mined_by), hover),
               hinted("-", hover)};
  return row;
}

}  // namespace

// Puts together the block table from the top down: a provisional network tip row if needed, a gap
// row up to the newest local block, then the local blocks with further gap rows where heights
// jump. The list has to be ordered by falling height, because gaps are found by comparing each row
// with the one before it.
RecentBlocksView recent_blocks_view(const DesktopApp& app, Instant now, uint64_t now_unix, bool sync_running) {
  const WalletSnapshot& s = app.snapshot;
  RecentBlocksView v;
  v.loading = app.snapshot_reading || sync_running;
  v.empty = s.recent_blocks.empty();
  // Returns before front() is read below. With no local blocks there is no network tip row or
  // notice either, just the loading and empty flags.
  if (v.empty) return v;
  const uint32_t x = best_known_height(app, now);
  const uint32_t y = s.recent_blocks.front().height;
  const bool competing = competing_tips(s);
  if (competing) {
    v.competing_notice = fmt::format(
        " Equal-height competing tips at #{}: local {} / network {}. ORV Rure displays both candidates separately "
        "while cumulative work or verified re-anchor resolves the branch.",
        s.tip_height, shorten_middle(s.tip_hash), shorten_middle(s.network_tip_hash));
  } else if (y < x) {
    v.catching_up_notice = fmt::format(
        "Network tip is #{}; the local validated block list is catching up from #{}. The network row below remains "
        "provisional until local consensus replay completes.",
        x, y);
  }
  // Competing tips need this row as well, even at equal heights, so that the network's candidate
  // appears beside the local one.
  if (x > y || competing) {
    const std::string_view h = competing ? kCompetingHover : kPendingTipHover;
    BlockTableRow tip;
    tip.cells = {highlighted((competing ? "network #" : "pending #") + std::to_string(x), h),
                 hinted(competing ? "competing network candidate" : "pending local validation", h),
                 hinted("-", h),
                 hinted(competing ? "same height" : "catching up", h),
                 hinted("official/direct tip", h),
                 highlighted(blank(s.network_tip_hash) ? std::string("-") : shorten_middle(s.network_tip_hash), h, true)};
    // Prefers the hash, since a height alone can't tell two candidates apart. The link takes the
    // full hash, while the cell shows it shortened.
    if (!blank(s.network_tip_hash)) {
      tip.link = ExplorerLink{explorer_path_url("block", s.network_tip_hash), "Open known network candidate in ORV Explorer"};
    } else {
      tip.link = ExplorerLink{explorer_path_url("block", std::to_string(x)), "Open known network height in ORV Explorer"};
    }
    v.rows.push_back(std::move(tip));
  }
  // The tip row already stands for x and the first local row for y, so only the heights strictly
  // between them are missing. With x = 110 and y = 100 the row reads #101..#109 and 9 blocks.
  if (x > sat_add(y, 1)) {
    v.rows.push_back(gap_row(sat_add(y, 1), sat_sub(x, 1), sat_sub(sat_sub(x, y), 1), "official/direct gap", kFetchingHover));
  }
  // Capped before the cast, because a larger 64-bit time would lose its high bits and give
  // meaningless ages.
  const uint32_t clock = static_cast<uint32_t>(std::min<uint64_t>(now_unix, std::numeric_limits<uint32_t>::max()));
  std::optional<uint32_t> previous;
  for (size_t i = 0; i < s.recent_blocks.size(); ++i) {
    const RecentBlockRow& r = s.recent_blocks[i];
    // Neighbouring heights differ by one; anything wider gets a gap row before the lower block.
    // After 50, a block at 46 gives #47..#49 and 3 blocks. The first block has no previous height
    // and is skipped.
    if (previous && *previous > sat_add(r.height, 1)) {
      v.rows.push_back(gap_row(sat_add(r.height, 1), sat_sub(*previous, 1), sat_sub(sat_sub(*previous, r.height), 1),
                               "missing intermediate blocks", kGapHover));
    }
    // Confirmations count the block itself: with x = 100, a block at 98 has 3. A block above the
    // best known height gets 0, which also keeps the unsigned subtraction from wrapping.
    const uint32_t n = x >= r.height ? sat_add(x - r.height, 1) : 0;
    // Both height and hash must match the snapshot's tip, so a first row left from another branch
    // isn't presented as the local candidate.
    const bool competing_first = i == 0 && competing && r.height == s.tip_height && r.block_hash == s.tip_hash;
    // With no known height, the first row stands in as the latest. Otherwise only a block at
    // exactly x qualifies, so while the list lags behind x its rows keep their plain numbers.
    const bool latest = (x != 0 && r.height == x) || (x == 0 && i == 0);
    std::string block_text;
    std::string hover;
    bool highlight = true;
    if (competing_first) {
      block_text = fmt::format("local #{}", r.height);
      hover = fmt::format(
          "Locally validated candidate at #{} ({}). A different network candidate ({}) is visible at the same "
          "height. Both are shown separately until fork choice converges.",
          r.height, shorten_middle(r.block_hash), shorten_middle(s.network_tip_hash));
    } else if (latest) {
      block_text = fmt::format("pending #{}", r.height);
      hover = n < 2 ? "Latest known block: 1 confirmation. Treat it as pending until 2+ confirmations. If another "
                      "valid block wins, this row can be replaced and a mined reward may disappear before finality."
                    : "Latest visible block. Confirmations are still being measured; ORV Rure treats blocks as much "
                      "safer at 2+ confirmations.";
    } else {
      block_text = fmt::format("#{}", r.height);
      // Raised to at least 1, since a block above the best known height has n = 0.
      hover = fmt::format("{} confirmation(s). This block is past the latest-row pending-finality warning.",
                          std::max<uint32_t>(n, 1));
      highlight = false;
    }
    // Captures highlight and hover by reference, so both must be settled for this block before the
    // first cell is made.
    const auto cell = [&](std::string text, bool monospace = false) {
      BlockCell c;
      c.text = std::move(text);
      c.highlight = highlight;
      c.monospace = monospace;
      c.hover = hover;
      return c;
    };
    BlockTableRow row;
    row.cells.push_back(cell(block_text));
    row.cells.push_back(cell(r.reward_text));
    row.cells.push_back(cell(std::to_string(r.tx_count)));
    // Picks the direction before subtracting, because the times are unsigned. With a clock of
    // 1200, a block stamped 1195 shows "5s" and one stamped 1203 shows "clock +3s".
    row.cells.push_back(cell(r.time <= clock ? fmt::format("{}s", clock - r.time) : fmt::format("clock +{}s", r.time - clock)));
    const std::string producer = format_block_producer_label(r, app.prefs.payout_address);
    // Only the producer cell differs for a pool block; its hover puts the pool sentence in front
    // of the row's own hover text.
    if (r.pool_block) {
      BlockCell pill;
      pill.text = fmt::format("  {}  ", producer);
      pill.pill = true;
      pill.pill_latest = latest || competing_first;
      pill.highlight = pill.pill_latest;
      pill.hover = fmt::format(
          "Pool-mined block by {}. The colored pool pill distinguishes pooled rewards from solo miner addresses. {}",
          producer, hover);
      row.cells.push_back(std::move(pill));
    } else {
      row.cells.push_back(cell(producer));
    }
    row.cells.push_back(cell(shorten_middle(r.block_hash), true));
    row.link = ExplorerLink{explorer_path_url("block", r.block_hash), "Open block in ORV Explorer"};
    v.rows.push_back(std::move(row));
    // Set from local blocks alone; tip and gap rows leave it untouched, so the next comparison is
    // between two real neighbours.
    previous = r.height;
  }
  return v;
}

// ---- Peers -------------------------------------------------------------------------------

std::string format_elapsed_short(std::optional<uint64_t> seconds) {
  // Units are cut, not rounded: 119 seconds give "1m" and 3599 give "59m". Hours are the largest
  // unit, so 90000 seconds give "25h".
  if (!seconds) return "unknown";
  if (*seconds < 60) return fmt::format("{}s", *seconds);
  if (*seconds < 3600) return fmt::format("{}m", *seconds / 60);
  return fmt::format("{}h", *seconds / 3600);
}

std::string peer_display_name(const PeerRow& peer) {
  if (!blank(peer.role)) return std::string(trim_white_space(peer.role));
  // The row's agent text stands where a producer row names its source.
  if (!blank(peer.user_agent)) return peer.user_agent;
  return "ORV Rure";
}

std::string format_peer_label(const PeerRow& peer) {
  // A registered name wins over the address. The last fallback depends on reachability, so a
  // nameless peer without an address reads differently when it can be reached directly.
  if (!peer.names.empty()) return peer.names.front();
  if (!blank(peer.miner_address)) return shorten_middle(trim_white_space(peer.miner_address));
  return peer.reachable ? "Seed node" : "Guest";
}

PeerStatus peer_status(const PeerRow& peer) {
  // Direct reachability outranks global liveness, so a peer with both flags is direct.
  // peer_role_text tests them in the same order, which keeps a row's status and its role text in
  // agreement.
  if (peer.reachable) return PeerStatus::kDirect;
  if (peer.global_live) return PeerStatus::kOnline;
  return PeerStatus::kOffline;
}

std::string peer_role_text(const PeerRow& peer) {
  if (peer.reachable) return fmt::format("{} - direct", peer_display_name(peer));
  if (peer.global_live) {
    return fmt::format("{} - online, seen {} ago", peer_display_name(peer), format_elapsed_short(peer.seen_age_secs));
  }
  // Offline peers lose their display name here; only the last sighting is shown, or plain
  // "offline" when there was none.
  if (!peer.seen_age_secs) return "offline";
  return fmt::format("last seen {} ago", format_elapsed_short(peer.seen_age_secs));
}

PeersView peers_view(const DesktopApp& app, bool sync_running) {
  const WalletSnapshot& s = app.snapshot;
  PeersView v;
  // An empty peer list counts as loading too, even when no read or sync is running.
  v.loading = app.snapshot_reading || sync_running || s.peer_rows.empty();
  v.list_mode = app.prefs.peer_view_mode == PeerViewMode::List;
  v.zoom = app.prefs.peer_zoom;
  const std::string_view payout = trim_white_space(app.prefs.payout_address);
  // The local row has its own source: mining state comes from the presence of a mining plan, not
  // from the measured rate, so it can read "mining" while the rate is still zero.
  v.local = {app.mining_plan.has_value(), payout.empty() ? "Guest" : shorten_middle(payout),
             format_hash_rate(app.cpu_hash_rate), app.mining_plan ? "mining" : "idle"};
  for (const PeerRow& p : s.peer_rows) {
    PeerListRow row;
    row.status = peer_status(p);
    row.status_text = row.status == PeerStatus::kDirect ? " direct" : row.status == PeerStatus::kOnline ? " online" : " offline";
    row.label = format_peer_label(p);
    row.height = p.height ? fmt::format("#{}", *p.height) : "-";
    row.tip = p.tip_hash.empty() ? "-" : shorten_middle(p.tip_hash);
    row.role = peer_role_text(p);
    v.rows.push_back(std::move(row));
  }
  return v;
}

// FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. The unsigned
// char loop variable keeps bytes above 127 from being sign-extended. Unlike std::hash, the result
// is the same in every build, so map positions stay put between runs; empty input returns the
// starting value.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Places an identity on the map from its hash alone, not from any real location, so the same
// identity lands on the same spot each time.
MapSpot map_spot(std::string_view identity, bool local) {
  static constexpr std::array<MapSpot, 7> kRegions = {
      {{-100, 42}, {-62, -16}, {12, 50}, {22, 4}, {47, 28}, {102, 34}, {136, -25}}};
  const uint64_t h = fnv1a64(identity);
  // The local node moves two regions on: a remainder of 6 becomes index 1. The modulus follows the
  // array size, so adding a region would reshuffle the existing spots.
  const MapSpot anchor = kRegions[(local ? h + 2 : h) % kRegions.size()];
  const double b1 = static_cast<double>((h >> 8) & 0xFF);
  const double b2 = static_cast<double>((h >> 16) & 0xFF);
  // Two separate hash bytes spread the spots up to 17 degrees of longitude and 9 of latitude
  // around the anchor. At anchor (12, 50), bytes 255 and 0 give (29, 41). With these anchors,
  // results stay within -117..153 and -34..59, so no wrapping at the map's edge is needed.
  return {anchor.lon + (b1 / 255 - 0.5) * 34, anchor.lat + (b2 / 255 - 0.5) * 18};
}

WebMapSize web_map_size(float zoom) {
  // Each size is clamped on its own, so proportions change at the limits: zoom 1 gives 520, 280
  // and 54, while zoom 2 stops at 720, 360 and 72.
  return {std::clamp(520 * zoom, 420.0f, 720.0f), std::clamp(280 * zoom, 245.0f, 360.0f),
          std::clamp(54 * zoom, 48.0f, 72.0f)};
}

float pool_ring_radius(float zoom, uint64_t active_miners) {
  // The square root slows growth as pools get larger: 16 miners give 30, and the cap of 42 is
  // reached at 64. Zoom is limited separately, so the final radius lies between 13.5 and 52.5.
  const float base = std::clamp(3 * std::sqrt(static_cast<float>(active_miners)) + 18, 18.0f, 42.0f);
  return std::clamp(zoom, 0.75f, 1.25f) * base;
}

std::string_view peer_map_identity(const PeerRow& p) {
  // The order sets which text fixes a peer's map position, so a peer that gains an earlier field
  // later on will move. The chosen text is returned untrimmed, as a view into the peer row, which
  // must outlive it.
  for (const std::string* text : {&p.node_id, &p.miner_address, &p.listen_addr, &p.observed_addr}) {
    if (!blank(*text)) return *text;
  }
  return p.addr;
}

// ---- Miner telemetry ---------------------------------------------------------------------

namespace {
// The comparison is false for NaN too, so a rate that is no number adds 0 to a total.
double positive(double rate) { return rate > 0 ? rate : 0; }
// The record as the scale's maximum unless it is no number or below the current rate.
double scale_maximum(double current, double record) {
  return std::isnan(record) || record < current ? current : record;
}
}  // namespace

float meter_fill(double current, double record) {
  // The floor of 1 prevents division by zero when both rate and record are 0. A rate of 50 against
  // a record of 200 fills 0.25; 300 against 200 raises the scale to 300 and fills it completely.
  const double maximum = std::max(scale_maximum(current, record), 1.0);
  return static_cast<float>(std::clamp(current / maximum, 0.0, 1.0));
}

TelemetryHeader telemetry_header(const DesktopApp& app, float available) {
  const bool running = app.miner_run.has_value();
  TelemetryHeader h;
  // Activity needs a miner run as well as a rate above 0.5, so a leftover rate after the run ends
  // doesn't light the indicator.
  h.cpu_active = running && app.cpu_hash_rate > 0.5;
  h.gpu_active = running && app.gpu_hash_rate > 0.5;
  h.cpu_text = fmt::format("CPU {}", format_hash_rate(app.cpu_hash_rate));
  // Shows "off" only when there are no work items and no noticeable rate; a rate above 0.5 is
  // still displayed with zero items. miner_telemetry_rows goes by the work items alone.
  h.gpu_text = fmt::format("GPU {}", app.gpu_work_items == 0 && app.gpu_hash_rate <= 0.5
                                         ? std::string("off")
                                         : format_hash_rate(app.gpu_hash_rate));
  h.bar_width = std::clamp(available, 140.0f, 360.0f);
  const double total = positive(app.cpu_hash_rate) + positive(app.gpu_hash_rate);
  const double maximum = scale_maximum(total, app.prefs.mining_peak_hash_rate_hps);
  // A total of 800 against a record of 1000 fills 0.8. The floor of 1 applies only to the
  // division, so the hover text still shows the unraised maximum.
  h.fill = static_cast<float>(std::clamp(total / std::max(maximum, 1.0), 0.0, 1.0));
  h.bar_active = running && total > 0.5;
  h.hover = fmt::format("Live total hashrate: {}\nPersonal GUI record: {}\nThe bar uses your local record as the dynamic max.",
                        format_hash_rate(total), format_hash_rate(maximum));
  return h;
}

std::vector<FactRow> miner_telemetry_rows(const DesktopApp& app) {
  // Decides between figures and placeholders for the GPU rate, total and worker rows; the device
  // row depends on its label instead.
  const bool gpu = app.gpu_work_items != 0;
  return {
      {"hashrate", "CPU hashrate", format_hash_rate(app.cpu_hash_rate), "Current CPU hashing speed measured by this GUI miner."},
      {"gpu", "GPU hashrate", gpu ? format_hash_rate(app.gpu_hash_rate) : "off",
       "Current OpenCL GPU hashing contribution. It can take a short warm-up before showing non-zero values."},
      {"total-hashes", "CPU total hashes", format_u64_grouped(app.cpu_hashes_total),
       "Total CPU hashes attempted since this mining session started."},
      {"gpu", "GPU total hashes", gpu ? format_u64_grouped(app.gpu_hashes_total) : "-",
       "Total GPU work items completed since this mining session started."},
      {"cpu-workers", "CPU workers", std::to_string(app.cpu_workers), "CPU worker threads used by the current resource plan."},
      {"gpu", "GPU workers", gpu ? std::to_string(app.gpu_work_items) : "off",
       "OpenCL GPU work-item batch size used by the miner."},
      {"gpu", "GPU device", app.gpu_label.empty() ? "-" : app.gpu_label, "OpenCL GPU selected by ORV Rure for mining."},
      {"duty", "Applied duty",
       app.cpu_duty_percent == 0 ? "-" : fmt::format("{}% CPU / {}% GPU", app.cpu_duty_percent, app.gpu_power_percent),
       "The resource plan acknowledged by the active workers. HF128 applies GPU power as measured active/idle duty "
       "independently of batch tuning; 100% has no duty sleep."},
      {"target-block", "Target block", app.mining_height == 0 ? "-" : fmt::format("#{}", app.mining_height),
       "Block height currently targeted by the miner candidate."},
  };
}

std::vector<MeterView> hashrate_meters(const DesktopApp& app) {
  const bool plan = app.mining_plan.has_value();
  // Takes the plan flag by value and handles the three meters alike. The fill doesn't depend on
  // the plan, so a meter can be inactive and still show a level.
  const auto meter = [plan](std::string name, double current, double record, float gap) {
    MeterView m;
    m.name = std::move(name);
    m.current = current;
    m.record = record;
    m.active = plan && current > 0.5;
    m.fill = meter_fill(current, record);
    m.rate = format_hash_rate(current);
    // The record in the hover is raised to the current rate when that is higher, and to at least
    // 1, which matches the scale behind the fill.
    m.hover = fmt::format("{}\nCurrent: {}\nPersonal record: {}", m.name, m.rate,
                          format_hash_rate(std::max(scale_maximum(current, record), 1.0)));
    m.gap_after = gap;
    return m;
  };
  const GuiPrefs& p = app.prefs;
  // Total uses the cleaned sum of both rates and has its own record, since the CPU and GPU peaks
  // need not have occurred at the same moment. The last argument is the gap after each meter, 0
  // for the last.
  return {meter("Total", positive(app.cpu_hash_rate) + positive(app.gpu_hash_rate), p.mining_peak_hash_rate_hps, 22),
          meter("CPU", app.cpu_hash_rate, p.mining_peak_cpu_hash_rate_hps, 10),
          meter("GPU", app.gpu_hash_rate, p.mining_peak_gpu_hash_rate_hps, 0)};
}

std::optional<MinedCardView> mined_block_card(const DesktopApp& app, Instant now) {
  // Also guards the dereference below, because last_mined_block may be empty.
  if (!app.prefs.visual_enabled || !app.last_mined_block) return std::nullopt;
  const MinedBlockRecord& c = *app.last_mined_block;
  const uint64_t s = whole_seconds_since(c.found_at, now);
  MinedCardView v;
  const bool confirmed = c.guard_flag;
  // The confirmed icon is used only if its texture can be found. Otherwise the pending icon stands
  // in, while title, line and note still say confirmed.
  v.icon = confirmed && lookup_icon_texture(app.icon_textures, "your-confirmed-mined-block", true)
               ? "your-confirmed-mined-block"
               : "your-pending-mined-block";
  v.title = (confirmed ? "Your confirmed mined block #" : "Your pending mined block #") + std::to_string(c.height);
  // guard_flag chooses the wording, and guard_counter is raised to at least 1, so a confirmed card
  // never reports 0 confirmations.
  v.line = confirmed ? fmt::format("Confirmed on the active chain with {} confirmation(s). Reward: {} | Transactions: {} | "
                                   "solved {}s ago",
                                   std::max<uint32_t>(1, c.guard_counter), c.reward_text, c.figure, s)
                     : fmt::format("Pending active-chain confirmation. Reward candidate: {} | Transactions: {} | {}s ago",
                                   c.reward_text, c.figure, s);
  v.hash = shorten_middle(c.block_hash);
  v.note = confirmed ? "This card remains visible until your next mined-block candidate appears. Coinbase rewards still "
                       "mature according to network rules."
                     : "If a competing block wins, this pending card is removed as stale. The confirmation sound plays "
                       "only after active-chain confirmation.";
  return v;
}

}  // namespace orv::desktop
