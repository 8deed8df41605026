#pragma once
// The results the protocol screens' workers send to the desktop core (second asset, pools,
// the Library, name registration). The screens own their inner records.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/base/gui_types.h"
#include "desktop/screens/vuk_types.h"
#include "desktop/wallet/wallet_types.h"
#include "protocols/library/library_state.h"
#include "util/text.h"

namespace orv::desktop {

struct GuiPoolActionDone {
  std::string action_word;  // "create", "rename", "commission decrease", "capacity top-up"
  std::string txid;
  std::string pool_id;
  std::string message;
  uint64_t acknowledgements = 0;
  uint64_t second_counter = 0;
  // The transaction is out, but the outbox did not take it: why.
  std::string delivery_warning;
};

// The Library index is the protocol's own replayed state (posts newest first, comments
// oldest first, deleted entries kept as tombstones).
using LibraryIndex = protocols::LibraryState;

// The page the Library window shows.
enum class LibraryView : uint8_t { kBrowse = 0, kRead = 1, kCreate = 2 };

// What one press in the Library window asks for; the post's texts come from the form.
struct LibraryPostRequest {
  friend bool operator==(const LibraryPostRequest&, const LibraryPostRequest&) = default;
};
struct LibraryCommentRequest {
  std::string post_id;
  std::optional<std::string> parent_comment_id;
  friend bool operator==(const LibraryCommentRequest&, const LibraryCommentRequest&) = default;
};
struct LibraryVoteRequest {
  std::string target_kind;  // "post" or "comment"
  std::string target_id;
  bool up = true;
  friend bool operator==(const LibraryVoteRequest&, const LibraryVoteRequest&) = default;
};
struct LibraryEditRequest {
  std::string target_kind;
  std::string target_id;
  friend bool operator==(const LibraryEditRequest&, const LibraryEditRequest&) = default;
};
struct LibraryDeleteRequest {
  std::string target_kind;
  std::string target_id;
  friend bool operator==(const LibraryDeleteRequest&, const LibraryDeleteRequest&) = default;
};
using LibraryActionRequest = std::variant<LibraryPostRequest, LibraryCommentRequest, LibraryVoteRequest,
                                          LibraryEditRequest, LibraryDeleteRequest>;

// What the action worker publishes, with copies of every text it needs.
struct LibraryPostAction {
  std::string title, category, body;
};
struct LibraryCommentAction {
  std::string post_id;
  std::optional<std::string> parent_comment_id;
  std::string body;
};
struct LibraryVoteAction {
  std::string target_kind, target_id;
  bool up = true;
};
struct LibraryEditAction {
  std::string target_kind, target_id, title, category, body;
};
struct LibraryDeleteAction {
  std::string target_kind, target_id;
};
using LibraryWorkerAction = std::variant<LibraryPostAction, LibraryCommentAction, LibraryVoteAction,
                                         LibraryEditAction, LibraryDeleteAction>;

struct LibraryWorkerRequest {
  std::string config_path;
  std::string installed_daemon_data_dir;
  std::string fee_text;
  LibraryWorkerAction action;
};

}  // namespace orv::desktop
