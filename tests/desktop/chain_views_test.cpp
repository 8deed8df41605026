// The live chain data panel's rules, checked against the answers the panel's own texts give:
// section titles and the 180 s observed-height window, the facts grid and its activation
// texts, the recent-block rows, the peer role and age texts, the map placement and the meters.

#include "desktop/app/chain_views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/app/desktop_app.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each hash has 64 characters: 10 leading, 46 filler and 8 trailing. The shortened form keeps the
// first 10 and last 8, so the two stay distinguishable in the texts.
const std::string kHashA = "aaaaaaaaaa" + std::string(46, '1') + "aaaaaaaa";
const std::string kHashB = "bbbbbbbbbb" + std::string(46, '2') + "bbbbbbbb";

class ChainViews : public ::testing::Test {
 protected:
  ChainViews() { app.started_at = now - seconds(100); }
  // The default hashes differ, so equal heights without explicit hashes make competing tips. Pass
  // the same hash twice for a chain that agrees.
  void tips(uint32_t local, uint32_t network, std::string local_hash = kHashA, std::string network_hash = kHashB) {
    app.snapshot.tip_height = local;
    app.snapshot.network_height = network;
    app.snapshot.tip_hash = std::move(local_hash);
    app.snapshot.network_tip_hash = std::move(network_hash);
  }
  // Call this after tips(), because the row at the tip height takes its hash from the snapshot.
  // Rows keep the given order, and the tests list the newest first.
  void blocks(std::initializer_list<uint32_t> heights) {
    app.snapshot.recent_blocks.clear();
    for (uint32_t h : heights) {
      RecentBlockRow r;
      r.height = h;
      r.block_hash = h == app.snapshot.tip_height ? app.snapshot.tip_hash : std::string(64, 'c');
      r.reward_text = "5 ORV";
      // A fixed block time; the views are asked for time 2000, so a row's age reads 1000s.
      r.time = 1000;
      app.snapshot.recent_blocks.push_back(r);
    }
  }
  // Returns a reference into rows, so the vector must outlive its use. A missing label records a
  // failure and yields an empty static row, which keeps the reference valid and lets the test
  // continue.
  const FactRow& fact(const std::vector<FactRow>& rows, std::string_view label) {
    for (const auto& r : rows) {
      if (r.label == label) return r;
    }
    ADD_FAILURE() << "no fact " << label;
    static FactRow none;
    return none;
  }
  DesktopApp app;
  // The real clock is read once per test; the checks depend on distances from this value, not on
  // the value itself.
  Instant now = Clock::now();
};

TEST_F(ChainViews, SectionTitlesFollowTheBestKnownHeight) {
  tips(100, 100);  // competing: same height, different hashes
  blocks({100, 99});
  LiveChainTitles t = live_chain_titles(app, now);
  app.snapshot.network = "mainnet";
  t = live_chain_titles(app, now);
  // Equal heights still show the local and network pair here because the hashes differ; agreement
  // further down shortens it to one number.
  EXPECT_EQ(t.live, "Live chain data   |   mainnet   |   local #100 / network #100");
  EXPECT_EQ(t.recent, "Recent chain blocks   |   local #100 / network #100");

  tips(90, 100, kHashA, kHashA);
  t = live_chain_titles(app, now);
  EXPECT_EQ(t.live, "Live chain data   |   mainnet   |   local #90 / network #100");
  EXPECT_EQ(t.recent, "Recent chain blocks   |   local #90 / network #100");

  // A catch-up height counts for 180 s, exactly 180 s included.
  tips(100, 100, kHashA, kHashA);
  app.catch_up_target = 120;
  app.catch_up_target_at = now - milliseconds(180'000);
  // The catch-up height wins because it is above both snapshot heights.
  EXPECT_EQ(best_known_height(app, now), 120u);
  EXPECT_EQ(live_chain_titles(app, now).live, "Live chain data   |   mainnet   |   local #100 / network #120");
  // Once the target has expired, the heights and hashes agree again and the titles fall back to
  // the single form.
  app.catch_up_target_at = now - seconds(181);
  EXPECT_EQ(best_known_height(app, now), 100u);
  EXPECT_EQ(live_chain_titles(app, now).live, "Live chain data   |   mainnet   |   #100");
  EXPECT_EQ(live_chain_titles(app, now).recent, "Recent chain blocks   |   latest #100");

  app.snapshot.recent_blocks.clear();
  // The tip height is still 100, so the 0 shows that this title takes its number from the block
  // list.
  EXPECT_EQ(live_chain_titles(app, now).recent, "Recent chain blocks   |   latest #0");
  app.snapshot.direct_reachable_peers = 2;
  app.snapshot.known_peers = 5;
  EXPECT_EQ(live_chain_titles(app, now).peers, "Peers / block stream   |   2 direct   |   5 known");
}

TEST_F(ChainViews, CompetingTipsNeedTwoNonBlankDifferentHashes) {
  struct Case {
    uint32_t local, network;
    std::string a, b;
    bool competing;
  };
  // Two different hashes at the same nonzero height compete. A blank hash is unknown, height 0
  // means no chain yet, and unequal heights mean that one side is behind.
  for (const Case& c : {Case{100, 100, kHashA, kHashB, true}, Case{100, 100, kHashA, kHashA, false},
                        Case{100, 100, kHashA, "  ", false}, Case{0, 0, kHashA, kHashB, false},
                        Case{100, 101, kHashA, kHashB, false}}) {
    tips(c.local, c.network, c.a, c.b);
    EXPECT_EQ(competing_tips(app.snapshot), c.competing) << c.local << " " << c.network << " '" << c.b << "'";
  }
}

TEST_F(ChainViews, P2pTextAndItsModeWord) {
  WalletSnapshot& s = app.snapshot;
  s.globally_live_peers = 3;
  s.direct_reachable_peers = 2;
  s.known_peers = 9;
  s.relay_capable = true;
  // Relay and private are both set on purpose: relay must win, and private shows once relay is
  // cleared.
  s.nat_private = true;
  // The counts are already filled in, so this shows that a disabled network hides them.
  EXPECT_EQ(p2p_summary_text(s), "disabled");
  s.p2p_enabled = true;
  EXPECT_EQ(p2p_summary_text(s), "3 global live / 2 direct / 9 known / relay capable");
  s.relay_capable = false;
  EXPECT_EQ(p2p_summary_text(s), "3 global live / 2 direct / 9 known / NAT/private");
  s.nat_private = false;
  EXPECT_EQ(p2p_summary_text(s), "3 global live / 2 direct / 9 known / outbound");
}

TEST_F(ChainViews, FactsGridValuesAndActivationTexts) {
  WalletSnapshot& s = app.snapshot;
  s.network = "regtest";
  s.tip_height = 9;
  s.tip_hash = kHashA;
  // The tip is 9 and activation is at 10: the rules count as active because the next block, 9 + 1,
  // reaches that height.
  s.pools_activation_height = 10;
  s.governance_activation_height = 10;
  s.pool_count = 2;
  s.verified_wallet_count = 1;
  s.halving_interval = 210000;
  s.coinbase_maturity = 100;
  s.target_spacing_secs = 60;
  s.next_reward = "50";
  // The second argument is the finished P2P text, which goes into its row unchanged.
  std::vector<FactRow> rows = chain_facts_rows(app, "disabled");
  // The network height is still 0, which reads as not found yet rather than as block 0.
  EXPECT_EQ(fact(rows, "Known network tip").value, "discovering");
  // Both averages are unset, so a word stands in place of zero seconds.
  EXPECT_EQ(fact(rows, "Recent avg block time").value, "collecting");
  EXPECT_EQ(fact(rows, "Pools").value, "2 pools / active");
  EXPECT_EQ(fact(rows, "Verified Governance").value, "1 wallets / 0 pools / 0 mods");
  EXPECT_EQ(fact(rows, "Halving interval").value, "210,000 blocks");
  EXPECT_EQ(fact(rows, "Coinbase maturity").value, "100 blocks");
  EXPECT_EQ(fact(rows, "Block target").value, "60 seconds");
  EXPECT_EQ(fact(rows, "Next reward").value, "50 ORV");
  EXPECT_EQ(fact(rows, "Local tip").value, "aaaaaaaaaa...aaaaaaaa");
  EXPECT_EQ(fact(rows, "P2P peers").value, "disabled");
  EXPECT_EQ(fact(rows, "Initial max ORV supply").value, "21,000,000");
  EXPECT_EQ(fact(rows, "Melted VUK supply").value, "0 VUK");
  EXPECT_EQ(fact(rows, "Per VUK infusion").value, "0 ENJ/VUK");
  EXPECT_EQ(fact(rows, "Network").icon, "network");
  // The base count; the notice checks below compare against it.
  EXPECT_EQ(rows.size(), 29u);

  // One block lower, the next block is 9 and still short of 10, so both features turn to their
  // waiting texts.
  s.tip_height = 8;
  s.network_height = 12;
  s.network_tip_hash = kHashB;
  s.avg_spacing_10 = 58;
  s.avg_spacing_20 = 61;
  rows = chain_facts_rows(app, "x");
  EXPECT_EQ(fact(rows, "Pools").value, "2 pools / pending");
  EXPECT_EQ(fact(rows, "Verified Governance").value, "activates at #10");
  EXPECT_EQ(fact(rows, "Known network tip").value, "#12 bbbbbbbbbb...bbbbbbbb");
  // The first figure is the 10-block average, the second the 20-block average.
  EXPECT_EQ(fact(rows, "Recent avg block time").value, "58s / 61s");

  // A chain notice is a row of its own after the P2P row; a blank one adds none.
  for (const char* blank : {"", "   "}) {
    s.chain_notice = blank;
    EXPECT_EQ(chain_facts_rows(app, "x").size(), 29u);
  }
  s.chain_notice = "HF124 startup mempool policy retained";
  rows = chain_facts_rows(app, "x");
  ASSERT_EQ(rows.size(), 30u);
  // The positions matter: the notice goes directly after the P2P row and does not land at the end.
  EXPECT_EQ(rows[12].label, "P2P peers");
  EXPECT_TRUE(rows[13].notice);
  EXPECT_EQ(rows[13].value, "HF124 startup mempool policy retained");
  // The top of the uint32 range does not wrap into "pending".
  s.tip_height = std::numeric_limits<uint32_t>::max();
  // Adding 1 to 4,294,967,295 in 32 bits gives 0, which would compare as below the activation
  // height.
  s.pools_activation_height = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(fact(chain_facts_rows(app, "x"), "Pools").value, "2 pools / active");

  const auto links = live_chain_explorer_links();
  // The links are addressed by position below, so adding or reordering one changes which texts
  // these checks meet.
  ASSERT_EQ(links.size(), 9u);
  EXPECT_EQ(links[0].hover, "Open ORV Explorer");
  EXPECT_EQ(links[1].hover, "Open blocks in ORV Explorer");
  EXPECT_TRUE(links[1].url.ends_with("#/blocks"));
  EXPECT_TRUE(links[8].url.ends_with("#/library"));
}

// Reduces a view to the first cell of its rows, so that one comparison covers both the kind of
// rows and their order.
std::vector<std::string> block_texts(const RecentBlocksView& v) {
  std::vector<std::string> out;
  for (const auto& r : v.rows) out.push_back(r.cells[0].text);
  return out;
}

TEST_F(ChainViews, RecentBlockRowsMarkWhatIsProvisional) {
  // X = 105, Y = 100: the pending tip row, one fetching row, then plain rows.
  tips(100, 105, kHashA, kHashB);
  blocks({100, 99});
  // 2000 is the current time in seconds, against which the block times are measured.
  RecentBlocksView v = recent_blocks_view(app, now, 2000, false);
  // The gap covers the heights strictly between the two tips: 105 - 100 - 1 = 4 blocks, 101 to
  // 104.
  EXPECT_EQ(block_texts(v), (std::vector<std::string>{"pending #105", "gap #101..#104", "#100", "#99"}));
  EXPECT_EQ(v.rows[0].cells[1].text, "pending local validation");
  EXPECT_EQ(v.rows[0].cells[3].text, "catching up");
  EXPECT_EQ(v.rows[0].cells[5].text, "bbbbbbbbbb...bbbbbbbb");
  EXPECT_EQ(v.rows[0].link->hover, "Open known network candidate in ORV Explorer");
  EXPECT_EQ(v.rows[1].cells[1].text, "fetching 4 block(s)");
  EXPECT_EQ(v.rows[1].cells[3].text, "syncing");
  EXPECT_EQ(v.rows[1].cells[4].text, "official/direct gap");
  // No single block stands behind a gap row, so it has nothing to link to.
  EXPECT_FALSE(v.rows[1].link.has_value());
  EXPECT_FALSE(v.rows[2].cells[0].highlight);
  // Confirmations count from the best known height, not the local tip: 105 - 100 + 1 = 6.
  EXPECT_EQ(v.rows[2].cells[0].hover, "6 confirmation(s). This block is past the latest-row pending-finality warning.");
  ASSERT_TRUE(v.catching_up_notice.has_value());
  EXPECT_EQ(*v.catching_up_notice,
            "Network tip is #105; the local validated block list is catching up from #100. The network row below "
            "remains provisional until local consensus replay completes.");
  EXPECT_EQ(v.rows[2].cells[3].text, "1000s");

  // X = Y + 1: the pending row, no fetching row; a blank network hash links the height.
  tips(100, 101, kHashA, "");
  v = recent_blocks_view(app, now, 2000, false);
  // No height lies between 100 and 101, so a gap row here would be empty.
  EXPECT_EQ(block_texts(v), (std::vector<std::string>{"pending #101", "#100", "#99"}));
  EXPECT_EQ(v.rows[0].cells[5].text, "-");
  EXPECT_EQ(v.rows[0].link->hover, "Open known network height in ORV Explorer");
  // Without a hash the link falls back to the height, which is enough to find the block.
  EXPECT_TRUE(v.rows[0].link->url.ends_with("#/block/101"));

  // X = Y = 100: the first row is the latest, with the one-confirmation warning; the next is
  // plain, unless it is a pool block, whose pill always carries its hover.
  tips(100, 100, kHashA, kHashA);
  blocks({100, 99});
  app.snapshot.recent_blocks[1].pool_block = true;
  // 22 characters, long enough to be shortened to the first 10 and last 8 in the pill.
  app.snapshot.recent_blocks[1].pool_id = "p" + std::string(21, '7');
  v = recent_blocks_view(app, now, 2000, false);
  // The newest block has 100 - 100 + 1 = 1 confirmation and is still called pending; block 99 has
  // 2 and shows its plain number.
  EXPECT_EQ(block_texts(v), (std::vector<std::string>{"pending #100", "#99"}));
  EXPECT_TRUE(v.rows[0].cells[0].highlight);
  EXPECT_TRUE(v.rows[0].cells[0].hover.starts_with("Latest known block: 1 confirmation."));
  EXPECT_FALSE(v.rows[1].cells[0].highlight);
  const BlockCell& pill = v.rows[1].cells[4];
  EXPECT_TRUE(pill.pill);
  EXPECT_FALSE(pill.pill_latest);
  // The two spaces on either side belong to the text and pad the pill.
  EXPECT_EQ(pill.text, "  pool p777777777...77777777  ");
  EXPECT_TRUE(pill.hover.ends_with("2 confirmation(s). This block is past the latest-row pending-finality warning."))
      << pill.hover;
  EXPECT_FALSE(v.catching_up_notice || v.competing_notice);

  // Competing at X = Y: the network candidate above, the local candidate first.
  tips(100, 100, kHashA, kHashB);
  blocks({100, 99});
  v = recent_blocks_view(app, now, 2000, false);
  // Two blocks give three rows: the network's candidate is added on top, and the local block
  // changes its wording from pending to local.
  EXPECT_EQ(block_texts(v), (std::vector<std::string>{"network #100", "local #100", "#99"}));
  EXPECT_EQ(v.rows[0].cells[1].text, "competing network candidate");
  EXPECT_EQ(v.rows[0].cells[3].text, "same height");
  // The hover names both shortened hashes, so the user can tell which candidate is which.
  EXPECT_NE(v.rows[1].cells[0].hover.find("(aaaaaaaaaa...aaaaaaaa)"), std::string::npos);
  EXPECT_NE(v.rows[1].cells[0].hover.find("(bbbbbbbbbb...bbbbbbbb)"), std::string::npos);
  ASSERT_TRUE(v.competing_notice.has_value());
  EXPECT_TRUE(v.competing_notice->starts_with(" Equal-height competing tips at #100: local aaaaaaaaaa...aaaaaaaa / network bbbbbbbbbb...bbbbbbbb."));
  // At the same height the local chain is not behind, so the two notices exclude each other here.
  EXPECT_FALSE(v.catching_up_notice.has_value());

  // A hole in the list: rows 100 and 97.
  tips(100, 100, kHashA, kHashA);
  blocks({100, 97});
  v = recent_blocks_view(app, now, 2000, false);
  // The hole holds 100 - 97 - 1 = 2 blocks. It lies inside the local list, so its text differs
  // from that of a gap below the network tip.
  EXPECT_EQ(block_texts(v), (std::vector<std::string>{"pending #100", "gap #98..#99", "#97"}));
  EXPECT_EQ(v.rows[1].cells[1].text, "fetching 2 block(s)");
  EXPECT_EQ(v.rows[1].cells[4].text, "missing intermediate blocks");
  EXPECT_TRUE(v.rows[1].cells[4].hint);

  // A block time in the future; no rows at all for an empty list.
  app.snapshot.recent_blocks[0].time = 2003;
  // The block is 2003 - 2000 = 3 s ahead, which is shown as a clock difference, not as a negative
  // age.
  EXPECT_EQ(recent_blocks_view(app, now, 2000, false).rows[0].cells[3].text, "clock +3s");
  app.snapshot.recent_blocks.clear();
  v = recent_blocks_view(app, now, 2000, true);
  // With no blocks there are no gap or pending rows either, although the tip height is still set.
  EXPECT_TRUE(v.empty && v.rows.empty() && v.loading);
}

// Fields are added from weakest to strongest without clearing earlier ones, so each check also
// proves precedence: pool name, pool id, the word pool, you, name, address and finally Guest.
TEST_F(ChainViews, ProducerLabels) {
  RecentBlockRow r;
  r.payee = "orv1" + std::string(48, 'd');
  // The second argument is the wallet's own address; the surrounding spaces must not prevent the
  // match.
  EXPECT_EQ(format_block_producer_label(r, "  " + r.payee + " "), "you");
  EXPECT_EQ(format_block_producer_label(r, ""), "orv1dddddd...dddddddd");
  r.payee_names = {"miner.orv"};
  EXPECT_EQ(format_block_producer_label(r, ""), "miner.orv");
  r.mined_by_wallet = true;
  EXPECT_EQ(format_block_producer_label(r, ""), "you");
  r.pool_block = true;
  // A pool block is credited to the pool even though the wallet's own flag is still set.
  EXPECT_EQ(format_block_producer_label(r, ""), "pool");
  r.pool_id = "pool-id-x";
  EXPECT_EQ(format_block_producer_label(r, ""), "pool pool-id-x");
  r.pool_name = "Big Pool";
  EXPECT_EQ(format_block_producer_label(r, ""), "Big Pool");
  EXPECT_EQ(format_block_producer_label(RecentBlockRow{}, ""), "Guest");
}

TEST_F(ChainViews, PeerTexts) {
  struct Age {
    std::optional<uint64_t> secs;
    std::string text;
  };
  // Ages round down to the largest fitting unit: 3599 s is 59m, not 1h. Hours are the largest
  // unit, so a full day reads 24h.
  for (const Age& a : {Age{std::nullopt, "unknown"}, Age{59, "59s"}, Age{60, "1m"}, Age{3599, "59m"}, Age{3600, "1h"},
                       Age{86400, "24h"}}) {
    EXPECT_EQ(format_elapsed_short(a.secs), a.text);
  }
  PeerRow p;
  EXPECT_EQ(format_peer_label(p), "Guest");
  EXPECT_EQ(peer_display_name(p), "ORV Rure");
  // With no age and no live flag, nothing suggests that the peer was ever seen.
  EXPECT_EQ(peer_role_text(p), "offline");
  for (const Age& a : {Age{59, "last seen 59s ago"}, Age{3599, "last seen 59m ago"}, Age{7200, "last seen 2h ago"}}) {
    p.seen_age_secs = a.secs;
    EXPECT_EQ(peer_role_text(p), a.text);
  }
  // A live peer shows its role and age together; the role is trimmed first.
  p.global_live = true;
  p.role = "  recent block producer ";
  p.seen_age_secs = 5;
  EXPECT_EQ(peer_role_text(p), "recent block producer - online, seen 5s ago");
  EXPECT_EQ(peer_status(p), PeerStatus::kOnline);
  // Direct contact outranks the global sighting, which is still set, and drops the age from the
  // text.
  p.reachable = true;
  EXPECT_EQ(peer_role_text(p), "recent block producer - direct");
  // Reachable but with neither name nor address, the peer is labelled a seed node. An address and
  // then a name replace that below.
  EXPECT_EQ(format_peer_label(p), "Seed node");
  p.miner_address = " orv1" + std::string(48, 'e');
  EXPECT_EQ(format_peer_label(p), "orv1eeeeee...eeeeeeee");
  p.names = {"friend.orv"};
  EXPECT_EQ(format_peer_label(p), "friend.orv");

  app.prefs.peer_view_mode = PeerViewMode::List;
  app.snapshot.peer_rows = {p};
  PeersView v = peers_view(app, false);
  EXPECT_TRUE(v.list_mode);
  EXPECT_FALSE(v.loading);
  ASSERT_EQ(v.rows.size(), 1u);
  // The leading space is part of the text and keeps it apart from what is drawn before it.
  EXPECT_EQ(v.rows[0].status_text, " direct");
  // The peer's height and tip were not set, so a dash appears instead of 0 or an empty cell.
  EXPECT_EQ(v.rows[0].height, "-");
  EXPECT_EQ(v.rows[0].tip, "-");
  EXPECT_EQ(v.local.address, "Guest");
  EXPECT_EQ(v.local.state, "idle");
  // The loading block shows during a read even with peers, and always without them.
  app.snapshot_reading = true;
  EXPECT_TRUE(peers_view(app, false).loading);
  app.snapshot_reading = false;
  app.snapshot.peer_rows.clear();
  EXPECT_TRUE(peers_view(app, false).loading);
}

TEST_F(ChainViews, WebMapPlacement) {
  // Empty input leaves the 64-bit FNV-1a offset basis unchanged.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);  // the published FNV-1a test value
  // The spot depends on the key and the flag alone, so a peer does not jump about when the map is
  // drawn again.
  const MapSpot a = map_spot("node-1", false);
  const MapSpot b = map_spot("node-1", false);
  EXPECT_EQ(a.lon, b.lon);
  EXPECT_EQ(a.lat, b.lat);
  // Every spot lies within its region's box around one of the seven anchors.
  for (const char* key : {"", "local", "node-1", "orv1xyz", "x"}) {
    for (bool local : {false, true}) {
      const MapSpot s = map_spot(key, local);
      // The outermost anchors widened by the box, 17 degrees in longitude and 9 in latitude, give
      // -117 to 153 and -34 to 59. This stays inside the map, so no spot needs wrapping.
      EXPECT_GE(s.lon, -100 - 17);
      EXPECT_LE(s.lon, 136 + 17);
      EXPECT_GE(s.lat, -25 - 9);
      EXPECT_LE(s.lat, 50 + 9);
    }
  }
  const WebMapSize big = web_map_size(1.8f);
  // At 1.8 the sizes are 400, 200 and 40 times the zoom. At 0.65 that would be 260, 130 and 26, so
  // the expected 420, 245 and 48 are minimum sizes.
  EXPECT_FLOAT_EQ(big.canvas_height, 720);
  EXPECT_FLOAT_EQ(big.column_width, 360);
  EXPECT_FLOAT_EQ(big.tile_height, 72);
  const WebMapSize small = web_map_size(0.65f);
  EXPECT_FLOAT_EQ(small.canvas_height, 420);
  EXPECT_FLOAT_EQ(small.column_width, 245);
  EXPECT_FLOAT_EQ(small.tile_height, 48);
  // The first argument acts as a factor held between 0.75 and 1.25, so 2 counts as 1.25 and 0.5 as
  // 0.75. The second sets the base radius: 18 for 0, 30 for 16 and 42 for 400.
  EXPECT_FLOAT_EQ(pool_ring_radius(1, 400), 42);
  EXPECT_FLOAT_EQ(pool_ring_radius(2, 0), 1.25f * 18);
  EXPECT_FLOAT_EQ(pool_ring_radius(0.5f, 16), 0.75f * 30);

  // The identity prefers the node id, then a miner address, the observed address and last the
  // label. A blank miner address is skipped, otherwise peers without one would share a spot.
  PeerRow p;
  p.addr = "peer-label";
  EXPECT_EQ(peer_map_identity(p), "peer-label");
  p.observed_addr = "1.2.3.4:9";
  EXPECT_EQ(peer_map_identity(p), "1.2.3.4:9");
  p.miner_address = "  ";
  EXPECT_EQ(peer_map_identity(p), "1.2.3.4:9");
  p.node_id = "n1";
  EXPECT_EQ(peer_map_identity(p), "n1");
}

TEST_F(ChainViews, MinerTelemetryAndMeters) {
  // A rate is present although no mining plan is set, so the display must go by the plan and not
  // by the number.
  app.cpu_hash_rate = 3;
  app.gpu_hash_rate = 0;
  TelemetryHeader h = telemetry_header(app, 100);
  EXPECT_FALSE(h.cpu_active || h.gpu_active || h.bar_active) << "no miner runs: all grey";
  EXPECT_EQ(h.gpu_text, "GPU off");
  // The bar follows the available width between limits: 100 still gives 140, and 500 gives no more
  // than 360.
  EXPECT_FLOAT_EQ(h.bar_width, 140);
  EXPECT_FLOAT_EQ(telemetry_header(app, 500).bar_width, 360);
  app.gpu_hash_rate = 2;
  EXPECT_NE(telemetry_header(app, 200).gpu_text, "GPU off");
  // A record below the live total fills the bar; the hover names the total as the record.
  app.prefs.mining_peak_hash_rate_hps = 4;
  h = telemetry_header(app, 200);
  EXPECT_FLOAT_EQ(h.fill, 1);
  EXPECT_EQ(h.hover, "Live total hashrate: 5 H/s\nPersonal GUI record: 5 H/s\nThe bar uses your local record as the dynamic max.")
      << h.hover;
  app.prefs.mining_peak_hash_rate_hps = 10;
  // 5 of 10 fills half the bar.
  EXPECT_FLOAT_EQ(telemetry_header(app, 200).fill, 0.5f);
  // A stored value that is not a number must not reach the drawing code; the live total takes its
  // place and the bar is full.
  app.prefs.mining_peak_hash_rate_hps = std::nan("");
  EXPECT_FLOAT_EQ(telemetry_header(app, 200).fill, 1);
  EXPECT_FLOAT_EQ(meter_fill(0, 0), 0);
  // The maximum is taken as at least 1, so 0.9 against a record of 0 fills 0.9 of the bar, and 0
  // against 0 divides by 1.
  EXPECT_FLOAT_EQ(meter_fill(0.9, 0), 0.9f);
  EXPECT_FLOAT_EQ(meter_fill(-2, 0), 0);

  std::vector<FactRow> rows = miner_telemetry_rows(app);
  ASSERT_EQ(rows.size(), 9u);
  // Work size and rates fall back to off, while counts, labels and heights fall back to a dash.
  EXPECT_EQ(rows[1].value, "off");
  EXPECT_EQ(rows[3].value, "-");
  EXPECT_EQ(rows[5].value, "off");
  EXPECT_EQ(rows[6].value, "-");
  EXPECT_EQ(rows[7].value, "-");
  EXPECT_EQ(rows[8].value, "-");
  app.gpu_work_items = 4096;
  app.gpu_hashes_total = 1234567;
  app.cpu_duty_percent = 80;
  app.gpu_power_percent = 50;
  app.mining_height = 77;
  app.gpu_label = "PoCL CPU";
  rows = miner_telemetry_rows(app);
  // The hash total gets thousands separators, the work size in the next check does not.
  EXPECT_EQ(rows[3].value, "1,234,567");
  EXPECT_EQ(rows[5].value, "4096");
  EXPECT_EQ(rows[6].value, "PoCL CPU");
  EXPECT_EQ(rows[7].value, "80% CPU / 50% GPU");
  EXPECT_EQ(rows[8].value, "#77");

  // Meters: active above 0.5 H/s while a mining plan runs.
  app.cpu_hash_rate = 0.4;
  app.gpu_hash_rate = 900;
  std::vector<MeterView> meters = hashrate_meters(app);
  EXPECT_FALSE(meters[2].active) << "idle plan";
  app.mining_plan = SoloIntent{"orv1"};
  meters = hashrate_meters(app);
  ASSERT_EQ(meters.size(), 3u);
  EXPECT_EQ(meters[0].name, "Total");
  EXPECT_FALSE(meters[1].active);
  EXPECT_TRUE(meters[2].active);
  // The wider gap sets the total apart from the two device meters.
  EXPECT_FLOAT_EQ(meters[0].gap_after, 22);
  EXPECT_FLOAT_EQ(meters[1].gap_after, 10);
  // 0.4 rounds to 0 in the text. No CPU record was stored, so the record shows its minimum of 1.
  EXPECT_EQ(meters[1].hover, "CPU\nCurrent: 0 H/s\nPersonal record: 1 H/s") << meters[1].hover;
}

TEST_F(ChainViews, MinedBlockCard) {
  EXPECT_FALSE(mined_block_card(app, now).has_value());
  MinedBlockRecord c;
  c.block_hash = kHashA;
  c.reward_text = "50 ORV";
  c.found_at = now - seconds(12);
  // This number appears on the card as the transaction count.
  c.figure = 3;
  c.height = 44;
  app.last_mined_block = c;
  auto card = mined_block_card(app, now);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->title, "Your pending mined block #44");
  EXPECT_EQ(card->line, "Pending active-chain confirmation. Reward candidate: 50 ORV | Transactions: 3 | 12s ago");
  EXPECT_EQ(card->icon, "your-pending-mined-block");
  // This flag alone switches the title and line from pending to confirmed; the height, reward and
  // time stay the same.
  app.last_mined_block->guard_flag = true;
  card = mined_block_card(app, now);
  EXPECT_EQ(card->title, "Your confirmed mined block #44");
  EXPECT_EQ(card->icon, "your-pending-mined-block") << "the confirmed icon is not loaded";
  EXPECT_EQ(card->line,
            "Confirmed on the active chain with 1 confirmation(s). Reward: 50 ORV | Transactions: 3 | solved 12s ago");
  // The mined block is still stored, so the missing card results from the preference alone.
  app.prefs.visual_enabled = false;
  EXPECT_FALSE(mined_block_card(app, now).has_value());
}

}  // namespace
}  // namespace orv::desktop
