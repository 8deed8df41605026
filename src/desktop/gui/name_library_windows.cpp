// The "Register ONS name" and "Library" windows and the left panel's Library section. They
// edit the record's form fields and call the actions of app/ons_actions and
// app/library_dispatch; the Library window returns at most one request a frame, which the
// dispatcher takes after the window is drawn.

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/app/library_dispatch.h"
#include "desktop/app/ons_actions.h"
#include "desktop/app/sync_controls.h"
#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/protocol_windows.h"
#include "desktop/gui/widgets.h"
#include "desktop/screens/library_rules.h"
#include "desktop/screens/ons_rules.h"
#include "util/text.h"

namespace orv::desktop::gui {
namespace {

// Builds the windows anew each frame from the DesktopApp record, so what the user types lands
// directly in its form fields and a state change shows when the body is next drawn. The
// registration body draws its form and then one ending chosen by `ons_state`. The Library body
// draws tabs, loader status and one of three views, which note a wanted action in a slot passed
// down to them. The functions after the unnamed namespace match an open flag to its body and
// supply small helpers that the pool windows use too.
constexpr Rgba kAmber = kProtocolAmber;
constexpr Rgba kLibraryStatus{255, 190, 80, 255};
constexpr Rgba kYellow{255, 255, 0, 255};

void gap(float points) { vertical_gap(points); }
// Loads the configuration anew on each call, so the drawing code here asks for it on a click or
// through a callback instead of once a frame.
Result<config::Config> node_config(const DesktopApp& app) { return window_node_config(app); }

// ---- Register ONS name -----------------------------------------------------------------

void ons_cost_row(Ui& ui, DesktopApp& app, bool locked) {
  icon_text_row(ui, "orv", 16, "Fee ORV");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(150);
  text_field(ui, "ons-fee", app.ons_fee, {}, !locked);
  ImGui::SameLine();
  icon_text_row(ui, "orv", 16, "Deterministic ONS price");
  ImGui::SameLine();
  const std::string& price = app.ons_price_preview;
  // The preview text also serves as the state of this row. A text holding " ORV", such as "12
  // ORV", or one starting with "error:" is a finished answer and is shown beside "Recalculate
  // cost". Any other text, the empty one included, leads to the "Calculate cost" button.
  if (price.find(" ORV") != std::string::npos || price.starts_with("error:")) {
    label(ui, price);
    // A locked form keeps the price visible but loses the button that could replace it.
    if (!locked) {
      ImGui::SameLine();
      if (button(ui, "Recalculate cost").clicked) calculate_ons_cost_preview(app, node_config(app));
    }
  } else {
    // A name of blanks only counts as no name. The condition is tested again after the click, so
    // the calculation does not depend on how the button treats a disabled state.
    const bool can = !locked && !trim_white_space(app.ons_name).empty();
    if (icon_text_button_enabled(ui, "orv", can, "Calculate cost").clicked && can)
      calculate_ons_cost_preview(app, node_config(app));
  }
}

// Draws nothing for a blank name, not even the caption. The link is built from the trimmed name,
// so " a.orv " leads to "a.orv".
void ons_name_link(Ui& ui, const DesktopApp& app) {
  const std::string_view name = trim_white_space(app.ons_name);
  if (name.empty()) return;
  label(ui, "Name");
  ImGui::SameLine();
  explorer_path_link_button(ui, "ons", name, "Open ONS name in ORV Explorer");
}

void register_ons_window(Ui& ui, DesktopApp& app, bool& close_requested, const ProtocolSpawns& spawns) {
  // Read once at the top, so the name, target and fee fields and the cost buttons all follow the
  // same answer within a frame.
  const bool locked = !ons_form_editable(app);
  strong_label(ui, "Permanent .orv registration");
  ImGui::SameLine();
  explorer_path_link_button(ui, "ons", "", "Open ONS in ORV Explorer");
  label(ui, fmt::format("Network: {} - Registered names: {} - Pools: {}", app.snapshot.network,
                        app.snapshot.ons_name_count, app.snapshot.pool_count));
  label(ui, "Name");
  ImGui::SetNextItemWidth(-1);
  // `ons_name_changed` runs only in a frame where the field reports an edit; the target address
  // below has no such follow-up.
  if (text_field(ui, "ons-name", app.ons_name, "example.orv", !locked)) ons_name_changed(app);
  label(ui, "Target address");
  ImGui::SetNextItemWidth(-1);
  text_field(ui, "ons-target", app.ons_target_address_input, "orv1...", !locked);
  ons_cost_row(ui, app, locked);
  label(ui, fmt::format("Protocol: {} -> {}", app.snapshot.ons_protocol_name, app.snapshot.ons_protocol_address));
  gap(6);
  // The form above is drawn in every state; from here each state draws its own ending and returns.
  switch (app.ons_state) {
    case kTxIdle: {
      wrapped_label(ui, ons_idle_notice(app.ons_max_label_chars));
      if (app.mining_plan) {
        label(ui, "Mining is running. Registration can briefly make the GUI feel heavier while the local chain and "
                  "mempool update.",
              label_style(TextStyle::kPlain, kAmber, true));
      }
      // Registration needs at least one wallet key. Without one the button is drawn disabled, and
      // the second test of `keys` keeps the submission from starting.
      const bool keys = app.snapshot.wallet_key_count != 0;
      if (icon_text_button_enabled(ui, "register-orv", keys, "Register").clicked && keys)
        submit_ons_registration(app, spawns);
      ImGui::SameLine();
      if (button(ui, "Cancel").clicked) close_requested = true;
      return;
    }
    // This ending has no transaction id to show and offers no button of its own; the status text
    // tells how the submission goes.
    case kTxSubmitting:
      draw_spinner(7);
      ImGui::SameLine();
      wrapped_label(ui, app.ons_status_text);
      return;
    case kTxPending:
      draw_spinner(7);
      ImGui::SameLine();
      strong_label(ui, "Pending confirmation");
      label(ui, app.ons_pending_txid, label_style(TextStyle::kMonospace));
      ImGui::SameLine();
      explorer_path_link_button(ui, "tx", app.ons_pending_txid, "Open pending ONS transaction in ORV Explorer");
      ons_name_link(ui, app);
      wrapped_label(ui, app.ons_status_text);
      if (button(ui, "Close").clicked) close_requested = true;
      return;
    case kTxConfirmed:
      draw_success_status_row(ui);
      label(ui, app.ons_pending_txid, label_style(TextStyle::kMonospace));
      ImGui::SameLine();
      explorer_path_link_button(ui, "tx", app.ons_pending_txid, "Open confirmed ONS transaction in ORV Explorer");
      ons_name_link(ui, app);
      wrapped_label(ui, app.ons_status_text);
      if (button(ui, "Close").clicked) close_requested = true;
      return;
    // Takes the failed state and also any value not named above, so an unexpected state still
    // leaves the user with Close and Retry controls.
    default:
      draw_failed_status_row(ui);
      wrapped_label(ui, app.ons_status_text);
      draw_close_retry_buttons(ui, close_requested, app.ons_state, app.ons_pending_txid, app.ons_status_text);
      return;
  }
}

// ---- Library ---------------------------------------------------------------------------

using RequestSlot = std::optional<LibraryActionRequest>;

// Runs before the view is chosen in `library_window`, so a click on a tab shows its view in the
// same frame.
void library_tabs(Ui& ui, DesktopApp& app) {
  const std::pair<LibraryView, const char*> tabs[] = {
      {LibraryView::kBrowse, "Browse global library"}, {LibraryView::kRead, "Read"}, {LibraryView::kCreate, "Create post"}};
  for (const auto& [view, title] : tabs) {
    // The title gives each tab its own id scope. The closing SameLine of every round leaves the
    // cursor to the right of the last tab, which the alignment below relies on.
    ImGui::PushID(title);
    if (icon_selectable_button(ui, "", app.library_view == view, title).clicked) app.library_view = view;
    ImGui::PopID();
    ImGui::SameLine();
  }
  // Places the link and the button 160 units before the right edge, but never to the left of the
  // cursor. With a content edge at 900 they start at 740; with an edge at 300 the result, 140,
  // lies under the tabs, so the cursor position is kept.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 160));
  explorer_path_link_button(ui, "library", "", "Open Library in ORV Explorer");
  ImGui::SameLine();
  // This button has the same caption as the third tab. ImGui tells widgets apart by id, so it gets
  // its own scope.
  ImGui::PushID("right");
  if (button(ui, "Create post").clicked) app.library_view = LibraryView::kCreate;
  ImGui::PopID();
}

// Fills the request slot and changes nothing else. `kind` is "post" or "comment" and goes with the
// id into the request; the last field of a vote is true for up and false for down. The captions
// are fixed, so a caller that draws these buttons repeatedly must push an id for each item, as
// `comments_list` does.
void vote_edit_delete(Ui& ui, RequestSlot& slot, const std::string& kind, const std::string& id) {
  if (button(ui, "Upvote").clicked) slot = LibraryVoteRequest{kind, id, true};
  ImGui::SameLine();
  if (button(ui, "Downvote").clicked) slot = LibraryVoteRequest{kind, id, false};
  ImGui::SameLine();
  if (button(ui, "Edit").clicked) slot = LibraryEditRequest{kind, id};
  ImGui::SameLine();
  if (button(ui, "Delete").clicked) slot = LibraryDeleteRequest{kind, id};
}

void browse_view(Ui& ui, DesktopApp& app, RequestSlot& slot) {
  label(ui, "Public on-chain posts. Delete is a tombstone in the current view; historical chain bytes are immutable.",
        small_text());
  // A zero size takes the room that is left, so the posts scroll while the tabs and status above
  // stay in place. EndChild has to follow whatever BeginChild returns, unlike EndTable, which
  // belongs inside the `if`.
  ImGui::BeginChild("##library-browse", ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 3));
  if (ImGui::BeginTable("##library-posts", 9, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    // These names only set up the columns; the visible headings come from the row drawn by hand
    // below. Both lists must keep the same nine titles in the same order as the cells.
    for (const char* title : {"Height", "Category", "Title", "Author", "Votes", "Comments", "Explorer", "Read", "More"})
      ImGui::TableSetupColumn(title);
    ImGui::TableNextRow();
    for (const char* title : {"Height", "Category", "Title", "Author", "Votes", "Comments", "Explorer", "Read", "More"}) {
      ImGui::TableNextColumn();
      strong_label(ui, title);
    }
    // The loop works with pointers to posts, so nothing in it may replace the index. Clicks
    // therefore only set view fields or fill the slot.
    for (const protocols::LibraryPost* post : library_browse_posts(*app.library_index)) {
      // Each row repeats the captions "Read" and "More" and the popup name, and the post id keeps
      // them distinct.
      ImGui::PushID(post->id.c_str());
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      label(ui, fmt::format("#{}", post->created_height));
      ImGui::TableNextColumn();
      label(ui, post->category);
      ImGui::TableNextColumn();
      label(ui, post->title);
      ImGui::TableNextColumn();
      label(ui, shorten_middle(post->author), label_style(TextStyle::kMonospace));
      ImGui::TableNextColumn();
      label(ui, fmt::format("+{} / -{}", post->upvotes, post->downvotes));
      ImGui::TableNextColumn();
      label(ui, std::to_string(post->comment_count));
      ImGui::TableNextColumn();
      explorer_path_link_button(ui, "library", post->id, "Open Library post in ORV Explorer");
      ImGui::TableNextColumn();
      // The view for this frame is already chosen, so the post opens in the next one.
      if (button(ui, "Read").clicked) {
        app.library_selected_post_id = post->id;
        app.library_view = LibraryView::kRead;
      }
      ImGui::TableNextColumn();
      if (button(ui, "More").clicked) ImGui::OpenPopup("library-more");
      // The popup must be begun under the same id scope in which it was opened, here that of the
      // row. Its buttons close it themselves once they have filled the slot.
      if (ImGui::BeginPopup("library-more")) {
        if (button(ui, "Edit").clicked) {
          slot = LibraryEditRequest{"post", post->id};
          ImGui::CloseCurrentPopup();
        }
        if (button(ui, "Delete").clicked) {
          slot = LibraryDeleteRequest{"post", post->id};
          ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

void comments_list(Ui& ui, DesktopApp& app, const std::string& post_id, RequestSlot& slot) {
  const auto comments = library_post_comments(*app.library_index, post_id);
  if (comments.empty()) {
    label(ui, "No comments yet.", small_text());
    return;
  }
  for (const protocols::LibraryComment* c : comments) {
    ImGui::PushID(c->id.c_str());
    {
      FramedGroup frame(8);
      // An empty item of the wanted width indents a reply by 14 units a level. Depth 3 gives 42;
      // from depth 32 on the indent stays at 448, so a very deep thread does not push its text
      // ever further right.
      ImGui::Dummy(ImVec2(14.0f * static_cast<float>(std::min<uint64_t>(c->depth, 32)), 0));
      ImGui::SameLine();
      label(ui, shorten_middle(c->author), label_style(TextStyle::kMonospace));
      ImGui::SameLine();
      label(ui, fmt::format("#{}", c->created_height), label_style(TextStyle::kWeak));
      if (c->edited_height) {
        ImGui::SameLine();
        coloured_label(ui, fmt::format("edited #{}", *c->edited_height), kYellow);
      }
      ImGui::SameLine();
      label(ui, fmt::format("+{} / -{}", c->upvotes, c->downvotes), label_style(TextStyle::kWeak));
      ImGui::SameLine();
      explorer_path_link_button(ui, "library", c->id, "Open Library comment in ORV Explorer");
      wrapped_label(ui, c->body);
      // Only puts the id into the parent field of the comment form. That form is drawn above this
      // list, so the id appears there in the next frame and nothing is sent until "Post comment".
      if (button(ui, "Reply").clicked) app.library_parent_comment_input = c->id;
      ImGui::SameLine();
      vote_edit_delete(ui, slot, "comment", c->id);
    }
    ImGui::PopID();
    gap(6);
  }
}

void read_view(Ui& ui, DesktopApp& app, RequestSlot& slot) {
  const protocols::LibraryPost* found = library_read_post(*app.library_index, app.library_selected_post_id);
  if (!found) {
    label(ui, "No Library posts yet.");
    return;
  }
  // The copy keeps the values for the rest of the function independent of the index. Storing its
  // id back makes the selection name the post really shown, even if the lookup chose another than
  // the one asked for.
  const protocols::LibraryPost post = *found;
  app.library_selected_post_id = post.id;
  label(ui, post.title, label_style(TextStyle::kHeading));
  label(ui, fmt::format("Category: {}", post.category));
  ImGui::SameLine();
  label(ui, fmt::format("Created at #{}", post.created_height));
  if (post.edited_height) {
    ImGui::SameLine();
    coloured_label(ui, fmt::format("Edited at #{}", *post.edited_height), kYellow);
  }
  ImGui::SameLine();
  label(ui, fmt::format("Votes +{} / -{}", post.upvotes, post.downvotes));
  label(ui, "post id:");
  ImGui::SameLine();
  label(ui, post.id, label_style(TextStyle::kMonospace));
  ImGui::SameLine();
  explorer_path_link_button(ui, "library", post.id, "Open this Library post in ORV Explorer");
  ImGui::Separator();
  {
    FramedGroup frame(10);
    // A fixed height of 120 lets a long body scroll by itself, so the buttons and the comment form
    // below keep their place.
    ImGui::BeginChild("##library-body", ImVec2(0, 120), false);
    wrapped_label(ui, post.body);
    ImGui::EndChild();
  }
  vote_edit_delete(ui, slot, "post", post.id);
  ImGui::Separator();
  {
    FramedGroup frame(10);
    strong_label(ui, "Comment");
    label(ui, "Parent comment id (optional)");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(360);
    text_field(ui, "library-parent", app.library_parent_comment_input);
    text_area(ui, "library-comment", app.library_comment_text, 4);
    if (button(ui, "Post comment").clicked) {
      // A blank parent becomes nullopt and not an empty id, so the request states plainly that no
      // parent was given. The comment's text is not part of the request and stays in
      // `library_comment_text`.
      const std::string parent(trim_white_space(app.library_parent_comment_input));
      slot = LibraryCommentRequest{post.id, parent.empty() ? std::nullopt : std::optional<std::string>(parent)};
    }
  }
  ImGui::Separator();
  strong_label(ui, "Comments");
  ImGui::BeginChild("##library-comments", ImVec2(0, 0), false);
  comments_list(ui, app, post.id, slot);
  ImGui::EndChild();
}

void create_view(Ui& ui, DesktopApp& app, RequestSlot& slot) {
  label(ui, "Title / subject");
  ImGui::SetNextItemWidth(-1);
  text_field(ui, "library-title", app.library_title);
  label(ui, "Category");
  ImGui::SetNextItemWidth(-1);
  text_field(ui, "library-category", app.library_category);
  label(ui, "Body");
  text_area(ui, "library-body", app.library_body, 14);
  label(ui, "Normal tx fee");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(150);
  text_field(ui, "library-fee", app.library_fee_text);
  // The configuration is handed over as a callable, so it is loaded only if the preview asks for
  // it. This matters because the line is reached in every frame of this view.
  const std::string& preview = library_fee_preview(app, [&] { return node_config(app); });
  if (library_preview_warns(preview)) {
    label(ui, preview, label_style(TextStyle::kPlain, kYellow, true));
  } else {
    label(ui, preview, small_text());
  }
  // The tab row already holds two controls with this caption, so the form's button needs a scope
  // of its own.
  ImGui::PushID("form");
  // The request is empty because the title, category, body and fee stay in the record's form
  // fields.
  if (button(ui, "Create post").clicked) slot = LibraryPostRequest{};
  ImGui::PopID();
  // The same form serves for editing. The lines below appear only while an edit target is set, and
  // "Save edit" builds its request from that stored kind and id.
  if (trim_white_space(app.library_edit_target).empty()) return;
  ImGui::Separator();
  coloured_label(ui, fmt::format("Editing {} {}", app.library_edit_kind, shorten_middle(app.library_edit_target)),
                 kYellow);
  if (button(ui, "Save edit").clicked) slot = LibraryEditRequest{app.library_edit_kind, app.library_edit_target};
  ImGui::SameLine();
  // Clearing the target is enough to hide the edit controls; the text in the form is left as it
  // is.
  if (button(ui, "Cancel edit").clicked) app.library_edit_target.clear();
}

void library_window(Ui& ui, DesktopApp& app, const ProtocolSpawns& spawns) {
  // One time for the whole frame, shared by the loader, the age shown and the dispatched action.
  const Instant now = Clock::now();
  RequestSlot slot;
  library_tabs(ui, app);
  ImGui::Separator();
  if (!trim_white_space(app.library_status).empty()) {
    label(ui, app.library_status, label_style(TextStyle::kPlain, kLibraryStatus, true));
    if (!trim_white_space(app.pending_library_txid).empty()) {
      label(ui, shorten_middle(app.pending_library_txid), label_style(TextStyle::kMonospace));
      ImGui::SameLine();
      explorer_path_link_button(ui, "tx", app.pending_library_txid, "Open pending Library transaction in ORV Explorer");
    }
    ImGui::Separator();
  }
  // Called in every frame with the flag false, so the loader decides whether there is anything to
  // start. "Refresh" and the left panel's button pass true.
  start_library_index_loader(app, now, false, spawns);
  if (app.library_index_loading) {
    draw_spinner(7);
    ImGui::SameLine();
    label(ui, "Loading Library from local chain in the background...", label_style(TextStyle::kWeak));
    ImGui::SameLine();
  }
  if (button(ui, "Refresh").clicked) start_library_index_loader(app, now, true, spawns);
  if (app.library_loaded_at) {
    ImGui::SameLine();
    label(ui, fmt::format("Loaded {}s ago", whole_seconds_since(*app.library_loaded_at, now)), label_style(TextStyle::kWeak));
  }
  if (!app.library_index_error.empty()) {
    label(ui, fmt::format("Library loading warning: {}", app.library_index_error), label_style(TextStyle::kPlain, kAmber, true));
  }
  // The views dereference `library_index` without a test, so this branch must come first. Once an
  // index is present it goes on being drawn during a reload or beside a loading warning.
  if (!app.library_index) {
    ImGui::Separator();
    draw_spinner(7);
    ImGui::SameLine();
    label(ui, "Preparing Library index. The GUI remains responsive while this loads.");
  } else if (app.library_view == LibraryView::kBrowse) {
    browse_view(ui, app, slot);
  } else if (app.library_view == LibraryView::kRead) {
    read_view(ui, app, slot);
  } else {
    create_view(ui, app, slot);
  }
  // Must stay last, because the views above work with pointers into the index while they draw.
  // There is one slot, so a later write in the same frame would replace an earlier one.
  if (slot) dispatch_library_action(app, *slot, now, spawns);
}

}  // namespace

void draw_library_entry(Ui& ui, DesktopApp& app, const ProtocolSpawns& spawns) {
  icon_label_row(ui, "list", "Library");
  label(ui, "Global public on-chain posts, comments, and votes. Library data is public and permanent; delete creates "
            "a tombstone in the current view, but historical chain bytes remain immutable.",
        small_text());
  // Opens the window at the list, whichever view was last used, and asks for a load at once.
  if (icon_text_button(ui, "list", "Browse global library").clicked) {
    app.library_window_open = true;
    app.library_view = LibraryView::kBrowse;
    start_library_index_loader(app, Clock::now(), true, spawns);
  }
}

// The pointer to member serves only as a tag for the window; the flag behind it is not read here.
// False tells the caller that the window belongs to another module.
bool draw_name_library_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested,
                                   const ProtocolSpawns& spawns) {
  if (open == &DesktopApp::ons_window_open) {
    register_ons_window(ui, app, close_requested, spawns);
    return true;
  }
  if (open == &DesktopApp::library_window_open) {
    library_window(ui, app, spawns);
    return true;
  }
  return false;
}

void vertical_gap(float points) { ImGui::Dummy(ImVec2(0, points)); }
LabelOptions small_text() { return label_style(TextStyle::kWeak, std::nullopt, true); }
Result<config::Config> window_node_config(const DesktopApp& app) {
  return load_gui_node_config(app.prefs.config_path, app.prefs.installed_daemon_data_dir);
}

void request_protocol_sync_repair(DesktopApp& app) {
  request_sync_repair(app, Clock::now(), default_sync_request_services());
}

const ProtocolSpawns& protocol_spawns() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const ProtocolSpawns spawns = thread_protocol_spawns();
  return spawns;
}

}  // namespace orv::desktop::gui
