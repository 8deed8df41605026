#pragma once
// The embedded node: the desktop program runs the node library's full node (the same runner
// and environment as `orvd node`) on a thread of its own. The thread says once, through its
// channel, why the node stopped; the window decides whether to start another.

#include <chrono>
#include <functional>
#include <string>

#include "config/config.h"
#include "desktop/base/channel.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::desktop {

// Runs a full node with the configuration until it fails (the error) or `stop` is set
// (success).
using NodeRunner = std::function<Status(config::Config config, CancelToken stop)>;
// p2p::run_node with the full node's servers, stopping with `stop`.
NodeRunner full_node_runner();

// The thread body: runs the node and, when the runner returned an error (or threw), sends
// "Embedded P2P listener stopped: {}" with its whole text. A runner stopped by `stop` sends
// nothing. A gone receiver drops the text.
void run_embedded_node_thread(config::Config config, Sender<std::string> sender,
                              const NodeRunner& run = full_node_runner(),
                              CancelToken stop = process_stop_token());

// Starts run_embedded_node_thread with the full node on an unnamed detached thread; the
// receiving end of its stop message. Fails when no thread could be had.
Result<Receiver<std::string>> start_embedded_node_thread(config::Config config);

// Embedded node threads still running (started by start_embedded_node_thread).
size_t embedded_node_threads_running();
// Waits until no embedded node thread runs or `patience` passed; true when none runs. The
// program sets the process stop token first, so that the node winds down and lets go of its
// data directory before the process ends.
bool wait_for_embedded_nodes(std::chrono::milliseconds patience);

}  // namespace orv::desktop
