/*
 * Moves Library work from the form to background workers and caches the fee preview. A request
 * passes the one-action guard, may stop at loading an edit into the form, and otherwise becomes a
 * worker action holding its own texts. The loader and the action runner each store a receiver and
 * a running flag in the application record before handing the sender to a spawn function.
 * `library_edit_target` links the two presses of an edit.
 */
#include "desktop/app/library_dispatch.h"

#include "desktop/app/send_form.h"
#include "desktop/screens/library_rules.h"

namespace orv::desktop {
namespace {

void load_edit_target(DesktopApp& app, const LibraryEditRequest& edit, Instant now, const ProtocolSpawns& spawns) {
  app.library_edit_kind = edit.target_kind;
  app.library_edit_target = edit.target_id;
  if (!app.library_index) {
    app.library_status = "Library index is still loading; try Edit again after it finishes.";
    start_library_index_loader(app, now, true, spawns);
    return;
  }
  // Any kind other than "post" is looked up among the comments. Both searches stop at the first
  // matching id.
  if (edit.target_kind == "post") {
    for (const protocols::LibraryPost& post : app.library_index->posts) {
      if (post.id != edit.target_id) continue;
      app.library_title = post.title;
      app.library_category = post.category;
      app.library_body = post.body;
      break;
    }
  } else {
    for (const protocols::LibraryComment& comment : app.library_index->comments) {
      if (comment.id != edit.target_id) continue;
      // A comment fills only the body. Title and category are emptied because an edit action
      // carries all three fields, and an earlier post's texts would otherwise go out with it.
      app.library_title.clear();
      app.library_category.clear();
      app.library_body = comment.body;
      break;
    }
  }
  app.library_view = LibraryView::kCreate;
  app.library_status = "Edit loaded into the fields below. Press Save edit to publish an edit marker.";
}

// The worker's action with copies of the form's texts, and the status while it runs.
std::pair<LibraryWorkerAction, const char*> worker_action(const DesktopApp& app, const LibraryActionRequest& request) {
  // The form's texts are taken here, at the press, so typing that continues while the worker runs
  // does not alter what it publishes.
  return std::visit(
      [&](const auto& r) -> std::pair<LibraryWorkerAction, const char*> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, LibraryPostRequest>)
          return {LibraryPostAction{app.library_title, app.library_category, app.library_body},
                  "Publishing Library post in the background..."};
        if constexpr (std::is_same_v<T, LibraryCommentRequest>)
          return {LibraryCommentAction{r.post_id, r.parent_comment_id, app.library_comment_text},
                  "Publishing Library comment in the background..."};
        if constexpr (std::is_same_v<T, LibraryVoteRequest>)
          return {LibraryVoteAction{r.target_kind, r.target_id, r.up}, "Publishing Library vote in the background..."};
        if constexpr (std::is_same_v<T, LibraryEditRequest>)
          return {LibraryEditAction{r.target_kind, r.target_id, app.library_title, app.library_category,
                                    app.library_body},
                  "Publishing Library edit in the background..."};
        if constexpr (std::is_same_v<T, LibraryDeleteRequest>)
          return {LibraryDeleteAction{r.target_kind, r.target_id},
                  "Publishing Library delete/tombstone marker in the background..."};
      },
      request);
}

}  // namespace

void start_library_index_loader(DesktopApp& app, Instant now, bool force, const ProtocolSpawns& spawns) {
  // The rule decides from the loading flag, the age of the last load, whether an index or an error
  // is present, and `force`. A refusal leaves the record unchanged.
  if (!library_loader_may_start(app.library_index_loading, force, app.library_loaded_at, app.library_index.has_value(),
                                !app.library_index_error.empty(), now))
    return;
  auto [sender, receiver] = make_channel<WorkerOutcome<LibraryIndex>>();
  // Receiver and flag are in place before the worker is spawned, so its outcome has somewhere to
  // arrive. The previous error is cleared so that it does not outlive the new attempt.
  app.library_index_rx.emplace(std::move(receiver));
  app.library_index_loading = true;
  app.library_index_error.clear();
  app.library_index_started_at = now;
  if (spawns.library_index) (void)spawns.library_index(std::move(sender), node_config_source(app));
}

void dispatch_library_action(DesktopApp& app, const LibraryActionRequest& request, Instant now,
                             const ProtocolSpawns& spawns) {
  // There is one receiver slot for actions. A second action would replace the receiver through
  // which the first one reports.
  if (app.library_action_running) {
    app.library_status = "Library action already running in the background...";
    return;
  }
  if (const auto* edit = std::get_if<LibraryEditRequest>(&request)) {
    // With no target loaded, Edit on "p1" fills the form; Edit on "p1" again falls through and
    // publishes. Edit on "p2" in between loads "p2" instead. Since publishing clears the target, a
    // later Edit on "p1" loads it again.
    if (edit->target_id != app.library_edit_target) {
      load_edit_target(app, *edit, now, spawns);
      return;
    }
    // The second press on the loaded target is "Save edit".
    app.library_edit_target.clear();
  }
  // The edit's target id comes from the request, so clearing `library_edit_target` above does not
  // affect the action.
  auto [action, status] = worker_action(app, request);
  auto [sender, receiver] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  app.library_action_rx.emplace(std::move(receiver));
  app.library_action_running = true;
  app.library_status = status;
  LibraryWorkerRequest worker{app.prefs.config_path, app.prefs.installed_daemon_data_dir, app.library_fee_text,
                              std::move(action)};
  if (spawns.library_action) (void)spawns.library_action(std::move(sender), std::move(worker));
}

const std::string& library_fee_preview(DesktopApp& app, const std::function<Result<config::Config>()>& load_config) {
  std::string key = library_fee_preview_key(app.prefs.config_path, app.library_title, app.library_category,
                                            app.library_body);
  // The key is stored whether or not the configuration loads, so a text made from a failed load
  // also stays until the key changes. The returned reference points into the record, and a later
  // call with another key overwrites its text.
  if (key != app.library_fee_preview_key) {
    app.library_fee_preview_key = std::move(key);
    app.library_fee_preview_text =
        library_fee_preview_text(load_config(), app.library_title, app.library_category, app.library_body);
  }
  return app.library_fee_preview_text;
}

}  // namespace orv::desktop
