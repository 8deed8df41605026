/*
 * Checks how Library requests and the form fields on `DesktopApp` become worker requests, and when
 * the index may be loaded again. The fixture replaces the spawn functions with ones that record
 * the call and start no worker, so an action stays in flight until a test lowers the flag itself.
 * Tests set form fields, call `dispatch`, then look at `requests`, `index_loads` and the state of
 * `app`. The loader test does without the fixture and passes in its own instants.
 */
#include "desktop/app/library_dispatch.h"

#include <gtest/gtest.h>

#include "desktop/app/desktop_app.h"
#include "desktop/base/gui_types.h"

namespace orv::desktop {
namespace {

protocols::LibraryPost post(std::string id, std::string title, std::string category, std::string body) {
  protocols::LibraryPost p;
  p.id = std::move(id);
  p.title = std::move(title);
  p.category = std::move(category);
  p.body = std::move(body);
  return p;
}

class LibraryDispatch : public ::testing::Test {
 protected:
  LibraryDispatch() {
    // Captures `this` and moves both arguments into the fixture, so tests can inspect the request
    // after the dispatch has returned. The default `Status` reports a started worker.
    spawns.library_action = [this](Sender<WorkerOutcome<GuiTxSubmitted>> sender, LibraryWorkerRequest request) {
      requests.push_back(std::move(request));
      // Kept until the fixture ends, so the sending side is not destroyed as soon as the spawn
      // function returns.
      senders.push_back(std::make_unique<Sender<WorkerOutcome<GuiTxSubmitted>>>(std::move(sender)));
      return Status{};
    };
    // Only counts the call. Nothing is sent, so `library_index_loading` stays set after a load has
    // started.
    spawns.library_index = [this](Sender<WorkerOutcome<LibraryIndex>>, NodeConfigSource) {
      ++index_loads;
      return Status{};
    };
    app.prefs.config_path = "config/testnet.toml";
  }
  // Supplies the targets that can be edited: posts p1 and p2 and comment c1 under p1. Any other
  // id, such as p9, is unknown.
  void with_index() {
    LibraryIndex index;
    index.posts = {post("p1", "Title 1", "news", "Body 1"), post("p2", "Title 2", "art", "Body 2")};
    protocols::LibraryComment comment;
    comment.id = "c1";
    comment.post_id = "p1";
    comment.body = "A comment";
    index.comments = {comment};
    app.library_index = std::move(index);
  }
  void dispatch(const LibraryActionRequest& request) { dispatch_library_action(app, request, now, spawns); }

  DesktopApp app;
  // Read once per test, so all dispatches of a test happen at the same instant.
  Instant now = Clock::now();
  ProtocolSpawns spawns;
  std::vector<LibraryWorkerRequest> requests;
  std::vector<std::unique_ptr<Sender<WorkerOutcome<GuiTxSubmitted>>>> senders;
  int index_loads = 0;
};

TEST_F(LibraryDispatch, APostIsPublishedWithTheFormTextsAndASecondActionIsRefused) {
  app.library_title = "Hello";
  app.library_body = "World";
  dispatch(LibraryPostRequest{});
  ASSERT_EQ(requests.size(), 1u);
  const auto& action = std::get<LibraryPostAction>(requests[0].action);
  EXPECT_EQ(action.title, "Hello");
  // The test sets neither category nor fee; both texts come from the defaults of `DesktopApp`.
  EXPECT_EQ(action.category, "general");
  EXPECT_EQ(action.body, "World");
  EXPECT_EQ(requests[0].fee_text, "0.00001");
  EXPECT_EQ(requests[0].config_path, "config/testnet.toml");
  EXPECT_TRUE(app.library_action_running);
  EXPECT_TRUE(app.library_action_rx);
  EXPECT_EQ(app.library_status, "Publishing Library post in the background...");
  // A comment while the post is still being published is refused, not queued.
  app.library_comment_text = "later";
  dispatch(LibraryCommentRequest{"p1", std::nullopt});
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(app.library_status, "Library action already running in the background...");
}

TEST_F(LibraryDispatch, EditLoadsFirstAndPublishesOnTheSecondPress) {
  with_index();
  // No edit target is stored yet, so this press copies p2 into the form, switches the view and
  // remembers the target.
  dispatch(LibraryEditRequest{"post", "p2"});
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(app.library_title, "Title 2");
  EXPECT_EQ(app.library_category, "art");
  EXPECT_EQ(app.library_body, "Body 2");
  EXPECT_EQ(app.library_view, LibraryView::kCreate);
  EXPECT_EQ(app.library_edit_target, "p2");
  // Another target loads it instead and publishes nothing; a comment empties title and category.
  dispatch(LibraryEditRequest{"comment", "c1"});
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(app.library_title, "");
  EXPECT_EQ(app.library_category, "");
  EXPECT_EQ(app.library_body, "A comment");
  EXPECT_EQ(app.library_edit_kind, "comment");
  // Changed between the two presses: the published body must come from the form, not from the
  // index.
  app.library_body = "A better comment";
  dispatch(LibraryEditRequest{"comment", "c1"});
  ASSERT_EQ(requests.size(), 1u);
  const auto& edit = std::get<LibraryEditAction>(requests[0].action);
  EXPECT_EQ(edit.target_kind, "comment");
  EXPECT_EQ(edit.target_id, "c1");
  EXPECT_EQ(edit.title, "");
  EXPECT_EQ(edit.body, "A better comment");
  EXPECT_EQ(app.library_status, "Publishing Library edit in the background...");
  // Publishing forgets the target, so a later Edit on c1 would load it again instead of saving.
  EXPECT_TRUE(app.library_edit_target.empty());
}

TEST_F(LibraryDispatch, EditBeforeTheIndexForcesALoadAndTheNextPressSaves) {
  dispatch(LibraryEditRequest{"post", "p1"});
  // With no index there is nothing to copy, so the press starts a load and asks the user to try
  // again.
  EXPECT_EQ(index_loads, 1);
  EXPECT_TRUE(app.library_index_loading);
  EXPECT_EQ(app.library_status, "Library index is still loading; try Edit again after it finishes.");
  EXPECT_TRUE(requests.empty());
  // The target is stored: pressing Edit on it again is "Save edit".
  dispatch(LibraryEditRequest{"post", "p1"});
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(LibraryDispatch, AnUnknownTargetLeavesTheForm) {
  with_index();
  app.library_title = "mine";
  dispatch(LibraryEditRequest{"post", "p9"});
  EXPECT_EQ(app.library_title, "mine");
  // The view changes even though nothing was found to load; only the texts are left alone.
  EXPECT_EQ(app.library_view, LibraryView::kCreate);
}

TEST_F(LibraryDispatch, StatusTextsAndFieldsByKind) {
  app.library_comment_text = "Nice";
  // The order matters: the checks below find each request by its position in this table.
  const std::pair<LibraryActionRequest, const char*> cases[] = {
      {LibraryCommentRequest{"p1", std::string("c1")}, "Publishing Library comment in the background..."},
      {LibraryVoteRequest{"comment", "c1", false}, "Publishing Library vote in the background..."},
      {LibraryDeleteRequest{"post", "p1"}, "Publishing Library delete/tombstone marker in the background..."},
  };
  for (const auto& [request, text] : cases) {
    // No worker answers here, so the flag is lowered by hand; otherwise the second and third
    // dispatch would be refused as already running.
    app.library_action_running = false;
    dispatch(request);
    EXPECT_EQ(app.library_status, text);
  }
  ASSERT_EQ(requests.size(), 3u);
  const auto& comment = std::get<LibraryCommentAction>(requests[0].action);
  EXPECT_EQ(comment.parent_comment_id, std::optional<std::string>("c1"));
  EXPECT_EQ(comment.body, "Nice");
  const auto& vote = std::get<LibraryVoteAction>(requests[1].action);
  EXPECT_FALSE(vote.up);
  EXPECT_EQ(vote.target_kind, "comment");
}

TEST(LibraryIndexLoader, StartsUnderItsRateRule) {
  DesktopApp app;
  int loads = 0;
  ProtocolSpawns spawns;
  spawns.library_index = [&](Sender<WorkerOutcome<LibraryIndex>>, NodeConfigSource) {
    ++loads;
    return Status{};
  };
  // The loader takes the time as an argument, so 5, 19 and 20 seconds pass without waiting.
  const Instant t0 = Clock::now();
  start_library_index_loader(app, t0, false, spawns);
  EXPECT_EQ(loads, 1);
  // A forced start while one runs does nothing.
  start_library_index_loader(app, t0, true, spawns);
  EXPECT_EQ(loads, 1);
  // Loaded 5 s ago: only a forced start loads again.
  app.library_index_loading = false;
  app.library_index_rx.reset();
  app.library_index = LibraryIndex{};
  app.library_loaded_at = t0;
  const Instant t5 = t0 + std::chrono::seconds(5);
  start_library_index_loader(app, t5, false, spawns);
  EXPECT_EQ(loads, 1);
  start_library_index_loader(app, t5, true, spawns);
  EXPECT_EQ(loads, 2);
  // A failed load more than 20 s after the last success is retried unforced.
  app.library_index_loading = false;
  app.library_index_error = "failed to read config";
  start_library_index_loader(app, t0 + std::chrono::seconds(19), false, spawns);
  EXPECT_EQ(loads, 2);
  start_library_index_loader(app, t0 + std::chrono::seconds(20), false, spawns);
  EXPECT_EQ(loads, 3);
  // Starting a load clears the old error, before any answer has come.
  EXPECT_TRUE(app.library_index_error.empty());
}

}  // namespace
}  // namespace orv::desktop
