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
// Waits until no embedded node thread runs or `patience` passed; true when none runs.
bool wait_for_embedded_nodes(std::chrono::milliseconds patience);

// What a program hosting the embedded node installs before it starts any thread: the full
// node's environment, so that the node judges blocks with every protocol rule.
void install_embedded_node_environment();
// At the program's end: sets the process stop token, so that the node and the workers wind
// down and let go of the data directory, and waits for them (at most `patience` for the node;
// one that does not stop in time is left to the process's end, its files being replaced
// atomically, so that a cut-off commit is lost, never half-written). True when the node and
// its background threads ended.
bool stop_embedded_node_for_exit(std::chrono::milliseconds patience = std::chrono::seconds(20));

}  // namespace orv::desktop
