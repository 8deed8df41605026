#pragma once
// The channel of solved blocks from one cycle's hashing threads to its miner worker: many
// senders, one receiver that waits up to 250 ms at a time. Once every sender is gone the
// receiver reports disconnection, which is how the worker sees that all threads ended.

#include "desktop/base/channel.h"
#include "records/records.h"

namespace orv::desktop {

using HitSender = Sender<chain::Block>;
using HitReceiver = Receiver<chain::Block>;

}  // namespace orv::desktop
