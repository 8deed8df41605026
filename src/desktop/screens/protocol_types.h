#pragma once
// The results the protocol screens' workers send to the desktop core (second asset, pools,
// the Library, name registration). The screens own their inner records.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "desktop/base/gui_types.h"
#include "desktop/screens/vuk_types.h"
#include "desktop/wallet/wallet_types.h"
#include "util/text.h"

namespace orv::desktop {

struct GuiPoolActionDone {
  std::string action_word;  // "create", "rename", "commission decrease", "capacity top-up"
  std::string txid;
  std::string pool_id;
  std::string message;
  uint64_t acknowledgements = 0;
  uint64_t second_counter = 0;
};

// The Library as its index loader builds it; filled by the Library screen's own Part.
struct LibraryPost {
  std::string id;
  std::string title;
  std::string category;
  std::string body;
};
struct LibraryComment {
  std::string id;
  std::string post_id;
  std::string text;
};
struct LibraryIndex {
  std::vector<LibraryPost> posts;
  std::vector<LibraryComment> comments;
};

// What the Library window asks for; the texts it publishes come from the record's form.
struct LibraryPostAction {};
struct LibraryCommentAction {
  std::string target;
};
struct LibraryVoteAction {
  std::string target;
  int8_t vote = 0;
};
struct LibraryEditAction {
  std::string kind;  // "post" for a post, else a comment
  std::string target;
};
struct LibraryDeleteAction {
  std::string target;
};
using LibraryAction = std::variant<LibraryPostAction, LibraryCommentAction, LibraryVoteAction,
                                   LibraryEditAction, LibraryDeleteAction>;

// Everything a Library action worker is started with.
struct LibraryActionRequest {
  std::string config_path;
  std::string fee_text;
  LibraryAction action;
  std::string title, category, body, comment_text;
};

struct LibraryActionQueued {
  std::string txid;
  uint64_t relayed_to_peers = 0;
  uint64_t local_mempool = 0;
};

}  // namespace orv::desktop
