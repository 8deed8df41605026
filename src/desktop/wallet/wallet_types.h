#pragma once
// The records of the wallet, send and network views that the desktop core keeps or receives.
// The views and their workers fill them; the core only stores and routes them.

#include <cstdint>
#include <string>
#include <variant>

#include "desktop/base/gui_types.h"

namespace orv::desktop {

// Where the node's configuration is: the GUI settings' path and the installed daemon's data.
struct NodeConfigSource {
  std::string config_path;
  std::string installed_daemon_data_dir;
};

// Success value of every desktop transaction worker.
struct GuiTxSubmitted {
  std::string txid;
  uint64_t relayed_to_peers = 0;  // saturating count of acknowledging peers
  uint64_t local_mempool = 0;
  // The transaction was saved and may be out, but the outbox did not take it: why.
  std::string delivery_warning;
};

// One row of the multi-send form.
struct SendRow {
  std::string recipient;
  std::string amount_text;
  std::string resolved_address;
  std::string status;
  bool resolving = false;
};

// Answer of the Send window's name lookup.
struct OnsResolved {
  std::string name;
  std::string address;
};

// Answer of a multi-send row's lookup: the address found, or the failure text.
struct RowResolved {
  uint64_t row = 0;
  std::string query;
  std::string address;
};
struct RowResolveFailed {
  uint64_t row = 0;
  std::string error;
};
using RowResolveMsg = std::variant<RowResolved, RowResolveFailed>;

}  // namespace orv::desktop
