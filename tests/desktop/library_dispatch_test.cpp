#include "desktop/app/library_dispatch.h"

#include <gtest/gtest.h>

#include "desktop/app/desktop_app.h"

namespace orv::desktop {
namespace {

class LibraryDispatch : public ::testing::Test {
 protected:
  LibraryDispatch() {
    services.start_worker = [this](Sender<WorkerOutcome<LibraryActionQueued>> sender,
                                   LibraryActionRequest request) {
      requests.push_back(std::move(request));
      senders.push_back(std::make_unique<Sender<WorkerOutcome<LibraryActionQueued>>>(std::move(sender)));
    };
    services.start_index_loader = [this](DesktopApp&, bool force) { index_loads.push_back(force); };
    app.prefs.config_path = "config/testnet.toml";
  }
  void with_index() {
    app.library_index = LibraryIndex{{{"p1", "Title 1", "news", "Body 1"}, {"p2", "Title 2", "art", "Body 2"}},
                                     {{"c1", "p1", "A comment"}}};
  }

  DesktopApp app;
  LibraryDispatchServices services;
  std::vector<LibraryActionRequest> requests;
  std::vector<std::unique_ptr<Sender<WorkerOutcome<LibraryActionQueued>>>> senders;
  std::vector<bool> index_loads;
};

TEST_F(LibraryDispatch, APostIsPublishedWithTheFormTexts) {
  app.library_title = "Hello";
  app.library_body = "World";
  handle_library_action(app, LibraryPostAction{}, services);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title, "Hello");
  EXPECT_EQ(requests[0].category, "general");
  EXPECT_EQ(requests[0].fee_text, "0.00001");
  EXPECT_EQ(requests[0].config_path, "config/testnet.toml");
  EXPECT_TRUE(app.library_action_running);
  EXPECT_TRUE(app.library_action_rx);
  EXPECT_EQ(app.library_status, "Publishing Library post in the background...");
  // A vote while the post is still being published is refused, not queued.
  handle_library_action(app, LibraryVoteAction{"p1", 1}, services);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(app.library_status, "Library action already running in the background...");
}

TEST_F(LibraryDispatch, EditLoadsFirstAndPublishesOnTheSecondPress) {
  with_index();
  handle_library_action(app, LibraryEditAction{"post", "p2"}, services);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(app.library_title, "Title 2");
  EXPECT_EQ(app.library_category, "art");
  EXPECT_EQ(app.library_body, "Body 2");
  EXPECT_EQ(app.library_view, 2);
  EXPECT_EQ(app.library_edit_target, "p2");
  // Another target loads it instead and publishes nothing.
  handle_library_action(app, LibraryEditAction{"comment", "c1"}, services);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(app.library_title, "");
  EXPECT_EQ(app.library_body, "A comment");
  EXPECT_EQ(app.library_edit_kind, "comment");
  handle_library_action(app, LibraryEditAction{"comment", "c1"}, services);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(app.library_status, "Publishing Library edit in the background...");
  EXPECT_TRUE(app.library_edit_target.empty());
}

TEST_F(LibraryDispatch, EditBeforeTheIndexForcesALoad) {
  handle_library_action(app, LibraryEditAction{"post", "p1"}, services);
  EXPECT_EQ(index_loads, std::vector<bool>{true});
  EXPECT_EQ(app.library_status, "Library index is still loading; try Edit again after it finishes.");
  EXPECT_TRUE(requests.empty());
  // An unknown target leaves the form as it is.
  with_index();
  app.library_title = "mine";
  handle_library_action(app, LibraryEditAction{"post", "p9"}, services);
  EXPECT_EQ(app.library_title, "mine");
  EXPECT_EQ(app.library_view, 2);
}

TEST_F(LibraryDispatch, StatusTextsByKind) {
  const std::pair<LibraryAction, const char*> cases[] = {
      {LibraryCommentAction{"p1"}, "Publishing Library comment in the background..."},
      {LibraryVoteAction{"p1", -1}, "Publishing Library vote in the background..."},
      {LibraryDeleteAction{"p1"}, "Publishing Library delete/tombstone marker in the background..."},
  };
  for (const auto& [action, text] : cases) {
    app.library_action_running = false;
    handle_library_action(app, action, services);
    EXPECT_EQ(app.library_status, text);
  }
  EXPECT_EQ(requests.size(), 3u);
}

}  // namespace
}  // namespace orv::desktop
