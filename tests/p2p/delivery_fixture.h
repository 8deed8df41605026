#pragma once
// The ground of the transaction delivery tests: a data directory on the delivery test
// configuration and a wall clock held at `now`.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "p2p/tx_receiver.h"
#include "storage/data_dir_fixture.h"
#include "util/clock.h"
#include "util/environment.h"

namespace orv::test {

class DeliveryClockTest : public ::testing::Test {
 protected:
  explicit DeliveryClockTest(int64_t now) : now_(now) {}

  void SetUp() override {
    config_ = delivery_test_config(dir_.path() / "data");
    clock_ = std::make_shared<ManualClock>();
    clock_->set_unix_secs(now_);
    env_.emplace([this](Environment& e) { e.wall_clock = clock_; });
  }
  void TearDown() override { env_.reset(); }

  std::filesystem::path outbox_path() const { return dir_.path() / "data" / "wallet-pending-txs.json"; }

  int64_t now_;
  storage::testing::TempDir dir_;
  config::Config config_;
  std::shared_ptr<ManualClock> clock_;
  std::optional<ScopedEnvironment> env_;
};

}  // namespace orv::test
