// The live chain data panel: its four sections, the miner telemetry, the peers view with its
// web map, the recent chain blocks table and the mined-block card; and the main view's windows.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "desktop/app/address_form.h"
#include "desktop/app/chain_views.h"
#include "desktop/app/screen_rules.h"
#include "desktop/app/widget_rules.h"
#include "desktop/base/formatters.h"
#include "desktop/gui/updates_window.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/ethereum_views.h"
#include "desktop/gui/panels.h"
#include "desktop/gui/protocol_windows.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/vuk_windows.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

constexpr Rgba kProvisional{236, 190, 78, 255};
// Shared by the scrolling panel and its tables: the table width below follows as 964, so a change
// here moves both.
constexpr float kLiveChainMinWidth = 980;
// The panel's tables take its least content width, whatever part of it the middle shows.
constexpr float kTableWidth = kLiveChainMinWidth - 16;
constexpr Rgba kDirectBlue{72, 168, 255, 255};
constexpr Rgba kLiveGreen{66, 220, 120, 255};

// The factor scales the colour's own alpha and must lie between 0 and 1, because IM_COL32 does not
// clamp. For an opaque colour 0.55 gives 140.
ImU32 u32(Rgba c, float alpha = 1) { return IM_COL32(c.r, c.g, c.b, static_cast<int>(c.a * alpha)); }

float seconds_since(Instant since, Instant now) {
  return std::chrono::duration<float>(now - since).count();
}

LabelOptions small_weak() {
  LabelOptions o;
  o.style = TextStyle::kWeak;
  o.size = 13;
  o.wrap = true;
  return o;
}

// Draws rows of icon, label and value. A notice row has only text and starts its own table row
// here; for the others, the row and its columns are left to icon_label_info_row.
void facts_table(Ui& ui, const char* id, const std::vector<FactRow>& rows) {
  // Push and pop both stand outside the if, so the style stack balances even when BeginTable
  // returns false. EndTable, by contrast, may run only after a successful BeginTable.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14, 4));
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit, ImVec2(kTableWidth, 0))) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const FactRow& r = rows[i];
      // The row index keeps the ImGui IDs of equal widgets in different rows apart.
      ImGui::PushID(static_cast<int>(i));
      if (r.notice) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        coloured_label(ui, r.value, kProvisional);
      } else {
        icon_label_info_row(ui, r.icon, r.label, r.value, r.tooltip);
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void explorer_links_row(Ui& ui) {
  // Lowers the plain text to the baseline of the framed buttons that follow on the line.
  ImGui::AlignTextToFramePadding();
  LabelOptions o;
  o.style = TextStyle::kWeak;
  o.size = 13;
  label(ui, "Explorer:", o);
  for (const ExplorerLink& link : live_chain_explorer_links()) {
    ImGui::SameLine();
    explorer_link_button(ui, link.url, link.hover);
  }
}

// A horizontal bar filled from the left, rounded, with a moving line while active.
void total_bar(Ui& ui, const TelemetryHeader& h, float clock) {
  // The position is taken before Dummy moves the cursor. Dummy reserves the space and is the item
  // the hover test refers to; the shapes are then painted over that area through the draw list,
  // which does not affect the layout.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float height = 12;
  ImGui::Dummy(ImVec2(h.bar_width, height));
  // The text goes through "%s", so a percent sign in it is not read as a format directive.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", h.hover.c_str());
  record_item(WidgetKind::kProgress, "Live total hashrate", fmt::format("{:.3f}", h.fill));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + h.bar_width, pos.y + height);
  list->AddRectFilled(pos, end, ui.dark_mode ? IM_COL32(34, 34, 34, 255) : IM_COL32(210, 210, 210, 255), 6);
  list->AddRect(pos, end, h.bar_active ? IM_COL32(72, 210, 120, 255) : IM_COL32(110, 110, 110, 255), 6, 0, 1);
  // The fill is inset by 2 pixels on each side: a bar 204 wide at 0.5 is filled for 100 pixels. A
  // fill of one pixel or less is not drawn.
  const float fill = (h.bar_width - 4) * h.fill;
  if (fill > 1) {
    list->AddRectFilled(ImVec2(pos.x + 2, pos.y + 2), ImVec2(pos.x + 2 + fill, end.y - 2),
                        h.bar_active ? IM_COL32(54, 204, 116, 255) : IM_COL32(120, 120, 120, 255), 5);
    if (h.bar_active) {
      // The fractional part of 0.55 times the clock runs from 0 to 1 about every 1.8 seconds and
      // carries the line across the filled part. At 3 seconds the product is 1.65, so the line
      // stands at 65 percent of the fill.
      const float x = pos.x + 2 + (0.55f * clock - std::floor(0.55f * clock)) * fill;
      list->AddLine(ImVec2(x, pos.y + 2), ImVec2(x, end.y - 2), IM_COL32(255, 255, 255, 150), 1.8f);
    }
  }
}

void miner_telemetry(Ui& ui, DesktopApp& app, Instant now) {
  // Holds the state from the start of the frame. A click only sets flip, so the rows appear or
  // vanish on the next frame.
  const bool expanded = app.prefs.central_miner_expanded;
  bool flip = false;
  ImGui::AlignTextToFramePadding();
  if (button(ui, expanded ? "v" : ">").clicked) flip = true;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Expand/collapse Miner telemetry");
  ImGui::SameLine();
  if (TextureHandle icon = lookup_icon_texture(ui.icons, "miner-telemetry", ui.dark_mode)) {
    ImGui::Image(Toolkit::texture_id(*icon), ImVec2(16, 16));
    ImGui::SameLine();
  }
  const std::string heading = "Miner telemetry";
  // The explicit size limits the selectable to its text. Without it the item would claim the rest
  // of the line, which the status dots and the bar need.
  if (ImGui::Selectable(heading.c_str(), false, 0, ImGui::CalcTextSize(heading.c_str()))) flip = true;
  record_item(WidgetKind::kSelectable, heading);
  ImGui::SameLine(0, 8);
  // Measured here because the result depends on the cursor's place in the line. The 260 pixels are
  // held back for the dots and texts drawn before the bar.
  const TelemetryHeader h = telemetry_header(app, ImGui::GetContentRegionAvail().x - 260);
  draw_status_dot_icon(ui, h.cpu_active);
  ImGui::SameLine(0, 4);
  label(ui, h.cpu_text);
  ImGui::SameLine(0, 8);
  draw_status_dot_icon(ui, h.gpu_active);
  ImGui::SameLine(0, 4);
  label(ui, h.gpu_text);
  ImGui::SameLine(0, 10);
  total_bar(ui, h, seconds_since(app.started_at, now));
  if (flip) {
    app.prefs.central_miner_expanded = !expanded;
    app.prefs_dirty = true;
  }
  // The heading line with its total bar is drawn in both states; only the table and the meters
  // depend on the expansion.
  if (!expanded) return;
  facts_table(ui, "##miner-telemetry", miner_telemetry_rows(app));
  strong_label(ui, "Personal hashrate meters");
  label(ui, "Dynamic max = your local GUI record", small_weak());
  const float clock = seconds_since(app.started_at, now);
  for (const MeterView& m : hashrate_meters(app)) {
    // The group makes the meter and its two captions one item, so SameLine at the end places the
    // next meter beside the whole column.
    ImGui::BeginGroup();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(38, 108));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", m.hover.c_str());
    record_item(WidgetKind::kProgress, m.name, fmt::format("{:.3f}", m.fill));
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 end(pos.x + 38, pos.y + 108);
    list->AddRectFilled(pos, end, ui.dark_mode ? IM_COL32(30, 30, 30, 255) : IM_COL32(220, 220, 220, 255), 8);
    list->AddRect(pos, end, m.active ? IM_COL32(72, 210, 120, 255) : IM_COL32(115, 115, 115, 255), 8, 0, 1);
    // Upright version of total_bar with a 3 pixel inset: the 108 pixel height leaves 102 for the
    // fill. At 0.5 the fill is 51 pixels, starting 3 above the bottom edge and reaching 54 above
    // it.
    const float fill = (108 - 6) * m.fill;
    if (fill > 1) {
      list->AddRectFilled(ImVec2(pos.x + 3, end.y - 3 - fill), ImVec2(end.x - 3, end.y - 3),
                          m.active ? IM_COL32(54, 204, 116, 255) : IM_COL32(120, 120, 120, 255), 6);
      if (m.active) {
        // Screen y grows downwards, so subtracting the moving part makes the line climb from the
        // bottom, once in about 1.5 seconds.
        const float y = end.y - 3 - (0.65f * clock - std::floor(0.65f * clock)) * fill;
        list->AddLine(ImVec2(pos.x + 3, y), ImVec2(end.x - 3, y), IM_COL32(255, 255, 255, 150), 1.6f);
      }
    }
    label(ui, m.name);
    LabelOptions small;
    small.size = 11;
    label(ui, m.rate, small);
    ImGui::EndGroup();
    // A gap of zero ends the line, and whatever is drawn next starts below the meters.
    if (m.gap_after > 0) ImGui::SameLine(0, m.gap_after);
  }
}

// ---- Peers ----------------------------------------------------------------------------------

void online_indicator(Ui& ui, bool online) {
  // Uses the picture if it was loaded and otherwise falls back to a word, so the state stays
  // readable without the image files.
  const TextureHandle& picture = online ? ui.online : ui.offline;
  if (picture) {
    ImGui::Image(Toolkit::texture_id(*picture), ImVec2(14, 14));
  } else if (online) {
    coloured_label(ui, "online", kLiveGreen);
  } else {
    weak_label(ui, "offline");
  }
}

void draw_list_mode(Ui& ui, const PeersView& v) {
  {
    // The enclosing braces end the frame before the peers heading, which would otherwise be drawn
    // inside it.
    FramedGroup frame(12);
    online_indicator(ui, v.local.online);
    ImGui::SameLine();
    label(ui, "Local miner");
    ImGui::SameLine();
    LabelOptions mono;
    mono.style = TextStyle::kMonospace;
    label(ui, v.local.address, mono);
    ImGui::SameLine();
    weak_label(ui, "|");
    ImGui::SameLine();
    label(ui, v.local.rate);
    ImGui::SameLine();
    weak_label(ui, "|");
    ImGui::SameLine();
    label(ui, v.local.state);
    label(ui, "Green dot means this local public address mined a block recently. IPs are hidden; peer status is global when direct TCP is not possible.", small_weak());
  }
  icon_heading_row(ui, "peers-other-miners", "Peers / other miners");
  // Returns before the style push below, so there is nothing to pop on this path.
  if (v.rows.empty()) {
    label(ui, "No global peer telemetry yet. ORV Rure is using automatic discovery / DNS seed peer exchange.", small_weak());
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 3));
  if (ImGui::BeginTable("##peer-list", 5, ImGuiTableFlags_SizingFixedFit, ImVec2(kTableWidth, 0))) {
    ImGui::TableNextRow();
    for (const char* h : {"Status", "Public address", "Height", "Tip", "Role"}) {
      ImGui::TableNextColumn();
      weak_label(ui, h);
    }
    for (size_t i = 0; i < v.rows.size(); ++i) {
      const PeerListRow& r = v.rows[i];
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      // Everything except kOffline gets the online indicator, so a direct peer differs from an
      // online one only by its status text and colour.
      online_indicator(ui, r.status != PeerStatus::kOffline);
      ImGui::SameLine(0, 2);
      if (r.status == PeerStatus::kDirect) {
        coloured_label(ui, r.status_text, kDirectBlue);
      } else if (r.status == PeerStatus::kOnline) {
        coloured_label(ui, r.status_text, kLiveGreen);
      } else {
        weak_label(ui, r.status_text);
      }
      LabelOptions mono;
      mono.style = TextStyle::kMonospace;
      ImGui::TableNextColumn();
      label(ui, r.label, mono);
      ImGui::TableNextColumn();
      label(ui, r.height);
      ImGui::TableNextColumn();
      label(ui, r.tip, mono);
      ImGui::TableNextColumn();
      label(ui, r.role);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Paints text at a fixed screen position without touching the layout. A centred text is shifted
// left by half its measured width: 60 pixels wide at x 200 starts at 170. The y value is the top
// edge in both cases. The huge width limit and the zero wrap width keep it on one line, and the
// current font steps in when the toolkit has none for the size.
void text_at(ImDrawList* list, Ui& ui, ImVec2 at, float size, ImU32 colour, const std::string& text, bool centred = false) {
  const Toolkit::SizedFont sized = ui.toolkit.font(size);
  ImFont* font = sized.font != nullptr ? sized.font : ImGui::GetFont();
  if (centred) at.x -= font->CalcTextSizeA(size, 10000, 0, text.c_str()).x / 2;
  list->AddText(font, size, at, colour, text.c_str());
}

// Paints the whole map afresh each frame from the snapshot onto one reserved area, so single
// markers are not ImGui items. Later shapes cover earlier ones, which sets the order: background,
// land, pools, peers, own marker, legend. The block stream comes last because the function returns
// there when no blocks are known.
void draw_web_map(Ui& ui, DesktopApp& app, Instant now) {
  const WalletSnapshot& s = app.snapshot;
  const float z = app.prefs.peer_zoom;
  const float t = seconds_since(app.started_at, now);
  const WebMapSize size = web_map_size(z);
  // At least 820 wide even in a narrower space; the panel then scrolls sideways.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 820.0f);
  const ImVec2 c0 = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, size.canvas_height));
  record_item(WidgetKind::kLabel, "Global miner map - approximate / privacy-preserving");
  ImDrawList* list = ImGui::GetWindowDrawList();
  const bool dark = ui.dark_mode;
  const ImVec2 c1(c0.x + width, c0.y + size.canvas_height);
  list->AddRectFilled(c0, c1, dark ? IM_COL32(15, 18, 25, 235) : IM_COL32(236, 241, 247, 245), 12);
  // The map is a square that leaves room for the block column on the right and the heading above.
  // With a width of 1000, a column of 280 and a canvas 520 high, the limits are 656 and 462, so
  // the side is 462. It does not go below 360.
  const float side = std::max(std::min(width - size.column_width - 64, size.canvas_height - 58), 360.0f);
  const ImVec2 m0(c0.x + 16, c0.y + 40);
  const ImVec2 m1(m0.x + side, m0.y + side);
  list->AddRectFilled(m0, m1, dark ? IM_COL32(20, 37, 55, 180) : IM_COL32(210, 229, 244, 160), 10);
  const ImU32 grid = dark ? IM_COL32(90, 120, 150, 55) : IM_COL32(80, 120, 150, 55);
  // Five inner lines across and three down split the square every 60 degrees of longitude and 45
  // degrees of latitude, matching project below.
  for (int i = 1; i <= 5; ++i) list->AddLine(ImVec2(m0.x + side * i / 6, m0.y), ImVec2(m0.x + side * i / 6, m1.y), grid, 0.6f);
  for (int i = 1; i <= 3; ++i) list->AddLine(ImVec2(m0.x, m0.y + side * i / 4), ImVec2(m1.x, m0.y + side * i / 4), grid, 0.6f);
  // Maps degrees linearly onto the square, north at the top. Longitude 0 and latitude 0 land in
  // the centre; longitude 90 and latitude 45 give 0.75 across and 0.25 down. Values out of range
  // are clamped to the edge.
  const auto project = [&](double lon, double lat) {
    const float x = static_cast<float>(std::clamp((lon + 180) / 360, 0.0, 1.0));
    const float y = static_cast<float>(std::clamp((90 - lat) / 180, 0.0, 1.0));
    return ImVec2(m0.x + x * side, m0.y + y * side);
  };
  const ImU32 land = dark ? IM_COL32(75, 92, 86, 120) : IM_COL32(120, 155, 132, 115);
  // Each entry is longitude, latitude and a radius in pixels. The centres follow the size of the
  // square, but the radii do not.
  const float lands[8][3] = {{-105, 46, 34}, {-76, 16, 18}, {-60, -18, 24}, {12, 48, 16},
                             {22, 2, 28},    {66, 35, 24},  {105, 35, 34},  {138, -25, 18}};
  for (const auto& l : lands) list->AddCircleFilled(project(l[0], l[1]), l[2], land, 32);
  list->AddRect(m0, m1, grid, 10, 0, 1);
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  text_at(list, ui, ImVec2(c0.x + 18, c0.y + 10), 13, text_colour, "Global miner map - approximate / privacy-preserving");

  // Turns an identity into a marker position. The sine terms let it drift by at most 3 pixels
  // sideways and 2 up or down, the phase keeps markers from moving in step, and markers other than
  // the local one drift twice as fast.
  const auto placed = [&](std::string_view key, bool local, float phase) {
    const MapSpot spot = map_spot(key, local);
    const ImVec2 p = project(spot.lon, spot.lat);
    const float pt = local ? t : 2 * t;
    return ImVec2(p.x + 3 * std::sin(1.37f * phase + 0.45f * pt), p.y + 2 * std::cos(0.91f * phase + 0.39f * pt));
  };
  // A view into the preference string with spaces and tabs trimmed from both ends. It allocates
  // nothing, but it is valid only while payout_address stays unchanged, and it is used again for
  // the block tiles below.
  const std::string_view payout = [&] {
    std::string_view p = app.prefs.payout_address;
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    return p;
  }();
  const ImVec2 you = placed(payout.empty() ? "local" : payout, true, 0);
  // The first operand guards the dereference, since there may be no found block yet. The highlight
  // lasts 14 seconds.
  const bool mined_recently = app.last_block_found_at && seconds_since(*app.last_block_found_at, now) <= 14;
  const ImU32 you_colour = mined_recently ? u32(kLiveGreen) : ImGui::GetColorU32(ImGuiCol_ButtonActive);

  // Pools.
  for (size_t i = 0; i < s.pool_rows.size() && i < 12; ++i) {
    const PoolRow& pool = s.pool_rows[i];
    // An empty pool ID falls back to the name, so the pool still has a key to be placed by. Phases
    // from 97 to 108 stay clear of the peers' 1 to 64.
    const ImVec2 p = placed(pool.pool_id.empty() ? pool.name : pool.pool_id, false, 97.0f + i);
    const float r = pool_ring_radius(z, pool.window_miners);
    list->AddCircle(p, r, IM_COL32(245, 158, 66, 255), 32, 1.6f);
    list->AddCircleFilled(p, 4, IM_COL32(245, 158, 66, 255));
    // At most 18 dots stand for the miners. With none, the loop does not run, so the division by
    // dots cannot meet a zero.
    const size_t dots = std::min<uint64_t>(pool.window_miners, 18);
    for (size_t j = 0; j < dots; ++j) {
      // Spaces the dots evenly, four of them a quarter turn apart, and rotates the ring once in
      // about 42 seconds.
      const float a = 6.2831853f * j / dots + 0.15f * t;
      list->AddCircleFilled(ImVec2(p.x + 0.55f * r * std::cos(a), p.y + 0.55f * r * std::sin(a)), 2.4f, IM_COL32(255, 215, 115, 255));
    }
    text_at(list, ui, ImVec2(p.x, p.y + r + 12), 10, text_colour,
            fmt::format("{} {}", pool.name.empty() ? "Pool" : pool.name, shorten_middle(pool.pool_id)), true);
  }
  // Peers.
  for (size_t i = 0; i < s.peer_rows.size() && i < 64; ++i) {
    const PeerRow& peer = s.peer_rows[i];
    // At most 64 peers are drawn, and i + 1 gives each one its own phase; phase 0 belongs to the
    // local marker.
    const ImVec2 p = placed(peer_map_identity(peer), false, static_cast<float>(i + 1));
    const PeerStatus status = peer_status(peer);
    // An offline peer is a plain disc, without the connecting line or the pulsing ring.
    if (status == PeerStatus::kOffline) {
      list->AddCircleFilled(p, 5 * z, ImGui::GetColorU32(ImGuiCol_TextDisabled));
    } else {
      const bool direct = status == PeerStatus::kDirect;
      const Rgba colour = direct ? kDirectBlue : kLiveGreen;
      const float radius = (direct ? 7.5f : 6.5f) * z;
      list->AddLine(you, p, u32(colour, 0.55f), direct ? 1.1f : 0.6f);
      // The sine is shifted and halved to run from 0 to 1, so the ring breathes between 5 and 6
      // pixels outside the disc. The index offsets the rhythm from peer to peer.
      list->AddCircle(p, radius + 5 + (std::sin(i + 2 * t) + 1) / 2, u32(colour, 0.55f), 24, 0.7f);
      list->AddCircleFilled(p, radius, u32(colour));
    }
    // Only the first 18 peers get a caption, which limits overlapping text on the map.
    if (i < 18) text_at(list, ui, ImVec2(p.x, p.y + 15), 9.5f, text_colour, format_peer_label(peer), true);
  }
  // Drawn after the peers so that the own marker covers the ends of their connecting lines.
  list->AddCircleFilled(you, 10 * z, you_colour);
  list->AddCircle(you, 18 + 2 * (std::sin(t) + 1), you_colour, 32, 1);
  text_at(list, ui, ImVec2(you.x, you.y + 20), 12, text_colour, "you", true);
  if (mined_recently) text_at(list, ui, ImVec2(you.x, you.y - 22 - 11), 11, u32(kLiveGreen), " mined", true);
  if (s.peer_rows.empty()) {
    text_at(list, ui, ImVec2((m0.x + m1.x) / 2, (m0.y + m1.y) / 2 - 7), 14,
            dark ? IM_COL32(80, 80, 80, 255) : IM_COL32(165, 165, 165, 255), "Waiting for global peer telemetry...", true);
  }
  // Legend and counts.
  const float legend_y = m1.y - 20;
  const std::pair<float, std::pair<ImU32, const char*>> legend[] = {
      {12, {u32(kDirectBlue), "direct"}}, {98, {u32(kLiveGreen), "global live"}},
      {222, {ImGui::GetColorU32(ImGuiCol_TextDisabled), "offline/stale"}}};
  for (const auto& [x, entry] : legend) {
    list->AddCircleFilled(ImVec2(m0.x + x, legend_y), 4, entry.first);
    text_at(list, ui, ImVec2(m0.x + x + 8, legend_y - 6), 11, text_colour, entry.second);
  }
  text_at(list, ui, ImVec2(m0.x + 12, m0.y + 12), 12, text_colour,
          fmt::format("{} global live - {} direct - {} known", s.globally_live_peers, s.direct_reachable_peers, s.known_peers));
  // Global block stream.
  const float col_x = m1.x + 24;
  // The column takes what is left to the right of the square, but at least 240 pixels.
  const float col_width = std::max(c1.x - col_x - 16, 240.0f);
  text_at(list, ui, ImVec2(col_x, c0.y + 10), 13, text_colour, "Global block stream");
  if (s.recent_blocks.empty()) {
    text_at(list, ui, ImVec2(col_x, c0.y + 34), 13, text_colour, "Global blocks will stream here");
    return;
  }
  // Block times are Unix seconds, so ages need the system clock; `now` serves only the animation
  // and the recent-block highlight.
  const uint64_t now_unix = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::system_clock::now().time_since_epoch()).count());
  for (size_t i = 0; i < s.recent_blocks.size() && i < 8; ++i) {
    const RecentBlockRow& b = s.recent_blocks[i];
    // A block stamped later than this computer's clock counts as age 0. Without the test the
    // unsigned subtraction would wrap to a huge number.
    const float age = b.time <= now_unix ? static_cast<float>(now_unix - b.time) : 0;
    // Tiles are stacked 15 pixels apart, and each drops 2 pixels once its block is a second old.
    const float top = c0.y + 34 + i * (size.tile_height + 15) + 2 * std::min(age, 1.0f);
    // A tile that would cross the bottom of the canvas is skipped, so a small zoom-dependent
    // canvas may show fewer than eight.
    if (top > c1.y - size.tile_height) continue;
    // Opacity falls by 34 for each place in the list and by 0.7 for each second. The third tile at
    // 60 seconds gets 238 - 68 - 42 = 128, about half. The lower limit of 35 keeps old blocks
    // faintly visible.
    const float alpha = std::clamp(238 - 34.0f * i - 0.7f * age, 35.0f, 238.0f) / 255;
    // A pool block does not count as own even if the payee matches. The empty check stops an unset
    // payout address from matching an empty payee.
    const bool own = !b.pool_block && (b.mined_by_wallet || (!payout.empty() && payout == b.payee));
    list->AddRectFilled(ImVec2(col_x, top), ImVec2(col_x + col_width, top + size.tile_height),
                        own ? IM_COL32(64, 150, 96, static_cast<int>(255 * alpha)) : IM_COL32(66, 102, 145, static_cast<int>(255 * alpha)), 8);
    const ImU32 white = IM_COL32(255, 255, 255, static_cast<int>(255 * alpha));
    text_at(list, ui, ImVec2(col_x + 10, top + 8), 13, white, fmt::format("#{}  {}", b.height, b.reward_text));
    const std::string producer = format_block_producer_label(b, app.prefs.payout_address);
    const Toolkit::SizedFont f = ui.toolkit.font(11);
    // Measured with the font and size that text_at will pick, since the text is aligned to the
    // tile's right edge. A different size here would misplace it.
    const float pw = (f.font != nullptr ? f.font : ImGui::GetFont())->CalcTextSizeA(11, 10000, 0, producer.c_str()).x;
    text_at(list, ui, ImVec2(col_x + col_width - 10 - pw, top + 9), 11, IM_COL32(190, 255, 210, static_cast<int>(255 * alpha)), producer);
    text_at(list, ui, ImVec2(col_x + 10, top + size.tile_height - 20), 11, white, shorten_middle(b.block_hash));
  }
}

void draw_peers(Ui& ui, DesktopApp& app, Instant now, bool sync_running) {
  icon_label_row(ui, "peers-block-stream", "Peers / block stream");
  // Taken once before the controls, so a click on a mode button changes the preference now and the
  // picture on the next frame.
  const PeersView v = peers_view(app, sync_running);
  // The progress and note are added above the view and do not replace it; data already known stays
  // on screen.
  if (v.loading) {
    draw_catch_up_progress(ui, app, now, "Loading peer/block-stream view", 2);
    label(ui, kPeersLoadingNote, small_weak());
  }
  // A click counts only if it changes the mode, so pressing the active button does not mark the
  // preferences as changed.
  if (icon_selectable_button(ui, "web-map", !v.list_mode, "Web map").clicked && v.list_mode) {
    app.prefs.peer_view_mode = PeerViewMode::Web;
    app.prefs_dirty = true;
  }
  ImGui::SameLine();
  if (icon_selectable_button(ui, "list", v.list_mode, "List").clicked && !v.list_mode) {
    app.prefs.peer_view_mode = PeerViewMode::List;
    app.prefs_dirty = true;
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  label(ui, "Zoom");
  ImGui::SameLine();
  // The slider works on a copy, and the preference is written only when the value changed. The new
  // zoom already applies to a map drawn below in the same frame.
  float zoom = app.prefs.peer_zoom;
  if (slider(ui, "Zoom", zoom, 0.65f, 1.8f, 180)) {
    app.prefs.peer_zoom = zoom;
    app.prefs_dirty = true;
  }
  if (v.list_mode) {
    draw_list_mode(ui, v);
  } else {
    draw_web_map(ui, app, now);
  }
}

// ---- Recent chain blocks ------------------------------------------------------------------

void block_cell(Ui& ui, const BlockCell& c) {
  if (c.pill) {
    const Rgba fill = c.pill_latest ? Rgba{132, 94, 34, 255} : Rgba{36, 104, 188, 255};
    const Rgba text = c.pill_latest ? Rgba{255, 224, 132, 255} : Rgba{230, 244, 255, 255};
    // The background needs the text's position and size before the label is drawn, and must be
    // painted first or it would cover the text. A corner radius of half the height gives round
    // ends.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(c.text.c_str());
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), u32(fill), size.y / 2);
    LabelOptions o;
    o.colour = text;
    o.style = TextStyle::kStrong;
    o.italic = c.pill_latest;
    o.hover = c.hover;
    label(ui, c.text, o);
    return;
  }
  LabelOptions o;
  if (c.monospace) o.style = TextStyle::kMonospace;
  // Both kinds share the provisional look. The hover text is attached only here and in the pill,
  // so an ordinary cell's hover is not used.
  if (c.highlight || c.hint) {
    o.colour = kProvisional;
    o.italic = true;
    o.hover = c.hover;
  }
  label(ui, c.text, o);
}

void draw_recent_blocks(Ui& ui, DesktopApp& app, Instant now, bool sync_running) {
  icon_heading_row(ui, "recent-global-blocks", "Recent chain blocks");
  const uint64_t now_unix = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                      std::chrono::system_clock::now().time_since_epoch()).count());
  // Gets two clocks: `now` on the application's time base and now_unix for comparison with block
  // times.
  const RecentBlocksView v = recent_blocks_view(app, now, now_unix, sync_running);
  if (v.loading) {
    draw_catch_up_progress(ui, app, now, "Refreshing recent chain blocks", 2);
    wrapped_label(ui, kRecentBlocksLoadingNote);
  }
  if (v.empty) {
    wrapped_label(ui, kRecentBlocksEmpty);
    return;
  }
  // At most one notice is shown, and the one about competing blocks takes precedence over catching
  // up.
  if (v.competing_notice) {
    LabelOptions o;
    o.colour = kProvisional;
    o.wrap = true;
    label(ui, *v.competing_notice, o);
  } else if (v.catching_up_notice) {
    LabelOptions o;
    o.colour = kProvisional;
    o.wrap = true;
    label(ui, *v.catching_up_notice, o);
  }
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  // One line per row plus one for the headings, capped at 420. With a frame height of 20, five
  // rows take 28 * 6 + 8 = 176 pixels, and from 14 rows on the cap applies and the table scrolls.
  const float height = std::min(420.0f, (ImGui::GetFrameHeight() + 8) * (v.rows.size() + 1) + 8);
  if (ImGui::BeginTable("##recent-blocks", 7, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollY | ImGuiTableFlags_RowBg,
                        ImVec2(kTableWidth, height))) {
    // Keeps the heading row in view while scrolling. ImGui accepts this only before the first row
    // is started.
    ImGui::TableSetupScrollFreeze(0, 1);
    ImGui::TableNextRow();
    for (const char* h : {"Block", "Reward", "Txs", "Age", "Mined by", "Hash", "Explorer"}) {
      ImGui::TableNextColumn();
      weak_label(ui, h);
    }
    for (size_t i = 0; i < v.rows.size(); ++i) {
      const BlockTableRow& row = v.rows[i];
      ImGui::PushID(static_cast<int>(i));
      ImGui::TableNextRow();
      // The cells go in from the left and the link follows them, so it lands under "Explorer" only
      // when the cells fill the first six columns.
      for (const BlockCell& c : row.cells) {
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        block_cell(ui, c);
      }
      ImGui::TableNextColumn();
      if (row.link) {
        explorer_link_button(ui, row.link->url, row.link->hover);
      } else {
        label(ui, "-");
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void draw_mined_card(Ui& ui, const MinedCardView& card) {
  FramedGroup frame(14);
  if (TextureHandle icon = lookup_icon_texture(ui.icons, card.icon, ui.dark_mode)) {
    ImGui::Image(Toolkit::texture_id(*icon), ImVec2(30, 30));
    ImGui::SameLine();
  }
  LabelOptions title;
  title.size = 24;
  label(ui, card.title, title);
  wrapped_label(ui, card.line);
  LabelOptions mono;
  mono.style = TextStyle::kMonospace;
  // The hash is shown in full here, unlike the shortened ones on the map tiles.
  label(ui, card.hash, mono);
  label(ui, card.note, small_weak());
}

}  // namespace

void draw_live_chain_panel(Ui& ui, DesktopApp& app, Instant now, bool sync_running) {
  PanelScope scope("Live chain data");
  // The panel keeps its least content width and scrolls sideways in a narrower middle.
  ImGui::BeginChild("##live-chain", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
  // This empty item makes the content 980 wide, which is what brings up the horizontal scrollbar
  // in a narrower window.
  ImGui::Dummy(ImVec2(kLiveChainMinWidth, 0));
  // Text wraps at the content width and not at the visible edge. The setting belongs to the child
  // window, so it must be popped before EndChild.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kLiveChainMinWidth);
  const LiveChainTitles titles = live_chain_titles(app, now);
  // The section switches the flag in place and reports a change, so the test below already sees
  // the new state in the same frame, unlike the telemetry toggle.
  if (section(ui, titles.live, app.prefs.central_live_expanded)) app.prefs_dirty = true;
  if (app.prefs.central_live_expanded) {
    icon_label_row(ui, "live-chain-data", "Live chain data");
    explorer_links_row(ui);
    ImGui::Dummy(ImVec2(0, 8));
    facts_table(ui, "##chain-facts", chain_facts_rows(app, p2p_summary_text(app.snapshot)));
  }
  ImGui::Dummy(ImVec2(0, 4));
  miner_telemetry(ui, app, now);
  ImGui::Dummy(ImVec2(0, 4));
  if (section(ui, titles.peers, app.prefs.central_peers_expanded)) app.prefs_dirty = true;
  if (app.prefs.central_peers_expanded) draw_peers(ui, app, now, sync_running);
  ImGui::Dummy(ImVec2(0, 4));
  if (section(ui, titles.recent, app.prefs.central_recent_blocks_expanded)) app.prefs_dirty = true;
  if (app.prefs.central_recent_blocks_expanded) draw_recent_blocks(ui, app, now, sync_running);
  if (auto card = mined_block_card(app, now)) {
    ImGui::Dummy(ImVec2(0, 4));
    draw_mined_card(ui, *card);
  }
  ImGui::Dummy(ImVec2(0, 4));
  // This header's open state is kept by ImGui and not in the preferences, so it sets no dirty
  // flag, and both states are recorded by hand.
  if (ImGui::CollapsingHeader("Feature status")) {
    record_item(WidgetKind::kSection, "Feature status", "open");
    wrapped_label(ui, app.snapshot.protocol_features);
    label(ui, kPooledMiningNotice, small_weak());
  } else {
    record_item(WidgetKind::kSection, "Feature status", "closed");
  }
  ImGui::PopTextWrapPos();
  // Must run whatever BeginChild returned, so the result is not tested.
  ImGui::EndChild();
}

// Runs every auxiliary window of the main view from one table. Each entry names its open flag as a
// pointer to a DesktopApp member, and that pointer also tells the body functions which window is
// meant.
void draw_main_windows(Ui& ui, DesktopApp& app) {
  for (const WindowEntry& entry : main_view_windows()) {
    // A reference into the record, so the assignment after End really opens or closes the window.
    bool& open = app.*entry.open;
    if (!open) continue;
    // ImGui derives a window's identity from its title as well, so a changed title can count as a
    // different window with its own position and size.
    const std::string title = entry.title(app);
    // Applies only when ImGui has no stored size for the window, so a size chosen by the user is
    // kept. A height of 0 lets ImGui fit it to the content.
    if (entry.width > 0) ImGui::SetNextWindowSize(ImVec2(entry.width, entry.height > 0 ? entry.height : 0), ImGuiCond_FirstUseEver);
    bool title_bar_open = true;
    PanelScope scope(title);
    bool close_requested = false;
    if (ImGui::Begin(title.c_str(), &title_bar_open)) {
      record_item(WidgetKind::kLabel, title);
      // Each function returns whether the window was its own, and the chain stops at the first
      // that says yes. The combined result is not needed. A new group of windows must join this
      // chain to get a body.
      draw_wallet_window_body(ui, app, entry.open, close_requested) ||
          draw_ethereum_window_body(ui, app, entry.open, close_requested) ||
          draw_vuk_window_body(ui, app, entry.open, close_requested) ||
          draw_pool_window_body(ui, app, entry.open, close_requested, protocol_spawns()) ||
          draw_name_library_window_body(ui, app, entry.open, close_requested, protocol_spawns()) ||
          draw_updates_window_body(ui, app, entry.open, close_requested);
    }
    // Needed for a collapsed window too, where Begin returns false and no body is drawn.
    ImGui::End();
    // Combines the two ways to close: Begin clears title_bar_open when the cross is clicked, and
    // the body sets close_requested. The entry is passed along so that the rule can depend on the
    // window.
    open = window_stays_open(entry, title_bar_open, close_requested);
    // However the import window closes, the secret typed into it goes with it.
    if (!open && entry.open == &DesktopApp::import_key_window_open) close_import_key_window(app);
  }
}

}  // namespace orv::desktop::gui
