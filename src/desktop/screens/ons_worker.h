#pragma once
// The ONS window's background work: one name registration, built by the same builder as the
// console's name registration and sent down the same road (no storage gate, no outbox pass).

#include <string>

#include "desktop/base/channel.h"
#include "desktop/wallet/send_worker.h"
#include "desktop/wallet/wallet_types.h"
#include "util/result.h"

namespace orv::desktop {

struct OnsRegistrationRequest {
  NodeConfigSource source;
  std::string name, target_address, fee;  // trimmed by the window
};

Result<GuiTxSubmitted> run_ons_registration(const OnsRegistrationRequest& request);
// Thread body: sends exactly one message.
void run_ons_registration_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, OnsRegistrationRequest request);

}  // namespace orv::desktop
