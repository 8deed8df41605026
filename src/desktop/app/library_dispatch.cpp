#include "desktop/app/library_dispatch.h"

#include "desktop/app/desktop_app.h"

namespace orv::desktop {
namespace {

void load_edit_target(DesktopApp& app, const LibraryEditAction& edit,
                      const LibraryDispatchServices& services) {
  app.library_edit_kind = edit.kind;
  app.library_edit_target = edit.target;
  if (!app.library_index) {
    app.library_status = "Library index is still loading; try Edit again after it finishes.";
    if (services.start_index_loader) services.start_index_loader(app, true);
    return;
  }
  if (edit.kind == "post") {
    for (const LibraryPost& post : app.library_index->posts) {
      if (post.id != edit.target) continue;
      app.library_title = post.title;
      app.library_category = post.category;
      app.library_body = post.body;
      break;
    }
  } else {
    for (const LibraryComment& comment : app.library_index->comments) {
      if (comment.id != edit.target) continue;
      app.library_title.clear();
      app.library_category.clear();
      app.library_body = comment.text;
      break;
    }
  }
  app.library_view = 2;
  app.library_status = "Edit loaded into the fields below. Press Save edit to publish an edit marker.";
}

const char* publishing_text(const LibraryAction& action) {
  switch (action.index()) {
    case 0: return "Publishing Library post in the background...";
    case 1: return "Publishing Library comment in the background...";
    case 2: return "Publishing Library vote in the background...";
    case 3: return "Publishing Library edit in the background...";
    default: return "Publishing Library delete/tombstone marker in the background...";
  }
}

}  // namespace

void handle_library_action(DesktopApp& app, const LibraryAction& action,
                           const LibraryDispatchServices& services) {
  if (app.library_action_running) {
    app.library_status = "Library action already running in the background...";
    return;
  }
  if (const auto* edit = std::get_if<LibraryEditAction>(&action)) {
    if (app.library_edit_target.empty() || edit->target != app.library_edit_target) {
      load_edit_target(app, *edit, services);
      return;
    }
    // The second press on the loaded target is "Save edit".
    app.library_edit_target.clear();
  }
  auto [sender, receiver] = make_channel<WorkerOutcome<LibraryActionQueued>>();
  app.library_action_rx.emplace(std::move(receiver));
  app.library_action_running = true;
  app.library_status = publishing_text(action);
  LibraryActionRequest request{app.prefs.config_path, app.library_fee_text, action,
                               app.library_title,     app.library_category, app.library_body,
                               app.library_comment_text};
  if (services.start_worker) services.start_worker(std::move(sender), std::move(request));
}

}  // namespace orv::desktop
