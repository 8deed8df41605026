/*
 * Drives the Ethereum steps of the desktop window on a DesktopApp record, with no worker running
 * and with time passed in by the test. A test puts a message in a worker channel or drops its
 * sender, runs one step at a chosen instant, and reads the state, texts and notices left behind.
 * Submissions get a spawn function that stores the job or refuses it, so what is checked is the
 * decision to start a worker and not its work. The wallet tests add a temporary profile, because
 * importing a key writes the wallet book to disk.
 */
#include "desktop/app/ethereum_actions.h"

#include <gtest/gtest.h>

#include "desktop/app/frame_logic.h"
#include "desktop/external/ethereum_wallet_book.h"
#include "desktop_fixture.h"
#include "util/environment.h"

namespace orv::desktop {
namespace {

using std::chrono::seconds;
using testing::TempProfile;

// The import test expects kAddress to be derived from kKey, so the two can only be changed
// together.
const std::string kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
const std::string kOther = "0x1111111111111111111111111111111111111111";

// Counts the refreshes the steps ask for; nothing else of the program runs.
class CountingServices : public FrameServices {
 public:
  void start_ethereum_balance_refresh(DesktopApp&) override { ++refreshes; }
  int refreshes = 0;
};

// Jobs are kept, not run: the test decides what the worker answers.
struct Spawns {
  // The returned function holds a pointer to this object, which must outlive it. `refuse` is read
  // when the function is called, not when it is made.
  EthereumSpawn spawn() {
    return [this](std::function<void()> job) -> Status {
      if (refuse) return Error("no thread");
      jobs.push_back(std::move(job));
      return {};
    };
  }
  // Nothing takes jobs out, so the size is the number of workers started since the test began.
  std::vector<std::function<void()>> jobs;
  bool refuse = false;
};

// Starts with one wallet, which is selected, and marks it as the one a running refresh was started
// for. Balance results are matched against that mark, so tests that change the selection can make
// an answer stale.
struct EthereumSteps : ::testing::Test {
  EthereumSteps() {
    app.eth_book.wallets.push_back({kAddress, kKey, "main", 1, ""});
    app.eth_refresh_address = kAddress;
  }
  // Each call builds a new FrameEnv, so only `app` and `services` carry state from one step to the
  // next.
  void frame(void (*step)(FrameEnv&), Instant at) {
    FrameEnv env{app, services, at};
    step(env);
  }
  // A worker channel of the record with its sending end kept by the test.
  Sender<EthWorkerMsg> channel(WorkerChannel<EthWorkerMsg>& rx) {
    // Replaces the receiver that the record held before. When the returned sender is used as a
    // temporary, it sends and then closes at the end of the statement. The queued message must
    // still reach the next step, and many tests below rely on that.
    auto [tx, receiver] = make_channel<EthWorkerMsg>();
    rx = std::move(receiver);
    return std::move(tx);
  }
  // Two hours past the clock's zero point, far more than the longest wait of 300 s, so a time left
  // at its default value lies well in the past.
  Instant t0 = Instant{} + std::chrono::hours(2);
  DesktopApp app;
  CountingServices services;
};

// The wait starts at 45 s and doubles with each failure in a row: 45, 90, 180, then 300 where
// doubling would give 360. A reported failure and a worker that vanishes count alike.
TEST_F(EthereumSteps, FailedRefreshWaitsAndBacksOff) {
  EXPECT_TRUE(ethereum_refresh_due(app, t0)) << "never refreshed";
  Instant at = t0;
  const seconds waits[] = {seconds(45), seconds(90), seconds(180), seconds(300), seconds(300)};
  for (size_t i = 0; i < std::size(waits); ++i) {
    app.eth_balance_refreshing = true;
    {
      // The inner block ends the sender's life before the step runs. In even rounds the failure is
      // already queued by then, so the step must report it and not the disconnect.
      Sender<EthWorkerMsg> tx = channel(app.eth_balance_rx);
      if (i % 2 == 0) tx.send(WorkerFailure{"all Ethereum RPC endpoints failed: down"});
    }  // odd rounds: the worker ends without answering
    frame(apply_ethereum_balance_result, at);
    EXPECT_FALSE(app.eth_balance_refreshing);
    EXPECT_FALSE(app.eth_balance_rx);
    EXPECT_EQ(app.eth_balance_status, i % 2 == 0 ? "Ethereum RPC refresh failed: all Ethereum RPC endpoints failed: down"
                                                 : "Ethereum balance worker disconnected.");
    EXPECT_FALSE(ethereum_refresh_due(app, at)) << "no retry storm after failure " << i + 1;
    // Both sides of the limit are checked, one second early and exactly on time. The third failure
    // comes at t0 + 135 s and waits 180 s, so the refresh is due at t0 + 315 s and not at t0 + 314
    // s.
    EXPECT_FALSE(ethereum_refresh_due(app, at + waits[i] - seconds(1))) << i + 1;
    EXPECT_TRUE(ethereum_refresh_due(app, at + waits[i])) << i + 1;
    // The next failure happens at the first instant a retry is allowed, which keeps the failures
    // consecutive.
    at += waits[i];
  }
  // A success ends the back-off: the next refresh is the normal 45 s later.
  app.eth_balance_refreshing = true;
  EthereumBalances balances = initial_ethereum_balances();
  balances.texts[0] = "1.5";
  balances.status = "ETH RPC refreshed via https://127.0.0.1:1";
  channel(app.eth_balance_rx).send(balances);
  frame(apply_ethereum_balance_result, at);
  EXPECT_EQ(app.eth_balances.texts[0], "1.5");
  EXPECT_EQ(app.eth_balance_status, "ETH RPC refreshed via https://127.0.0.1:1");
  EXPECT_FALSE(ethereum_refresh_due(app, at + seconds(44)));
  EXPECT_TRUE(ethereum_refresh_due(app, at + seconds(45)));
  // Figures of a wallet that is no longer the selected one are not shown under it.
  app.eth_book.wallets.push_back({kOther, "", "second", 2, ""});
  // The selection moves while eth_refresh_address still names the first wallet, so the answer sent
  // below belongs to a wallet that is no longer on screen.
  app.eth_book.selected_index = 1;
  app.eth_balance_refreshing = true;
  balances.texts[0] = "9";
  channel(app.eth_balance_rx).send(balances);
  frame(apply_ethereum_balance_result, at + seconds(1));
  EXPECT_EQ(app.eth_balances.texts[0], "1.5");
  // Only one second has passed since the last success. The stale answer must not start the normal
  // 45 s wait, or the newly chosen wallet would go without figures for that long.
  EXPECT_TRUE(ethereum_refresh_due(app, at + seconds(1))) << "the chosen wallet's refresh follows";
  // Back to the wallet the refresh belongs to, so that the next answer is judged as a failure and
  // not dropped as stale.
  app.eth_book.selected_index = 0;
  // A later failure keeps the balances on screen.
  app.eth_balance_refreshing = true;
  channel(app.eth_balance_rx).send(WorkerFailure{"x"});
  frame(apply_ethereum_balance_result, at + seconds(50));
  EXPECT_EQ(app.eth_balances.texts[0], "1.5");
}

// One channel setup after another goes through the same step: a foreign message, full success, two
// partial successes, a failure and a vanished worker.
TEST_F(EthereumSteps, SendAnswers) {
  Sender<EthWorkerMsg> tx = channel(app.eth_send_rx);
  tx.send(EthereumBalances{});  // not this channel's kind: dropped, the channel stays
  frame(apply_ethereum_send_result, t0);
  // The receiver has to survive the foreign message, since the real answer arrives through the
  // same sender below.
  EXPECT_TRUE(app.eth_send_rx);
  EthSendBroadcast sent;
  sent.tx_hashes = {"0xa", "0xb", "0xc"};
  sent.message = "Broadcast 3 Ethereum transaction(s): 0xa, 0xb, 0xc";
  tx.send(sent);
  frame(apply_ethereum_send_result, t0);
  EXPECT_FALSE(app.eth_send_rx);
  EXPECT_EQ(app.eth_send_state, kTxPending);
  EXPECT_EQ(app.eth_send_tx_hashes, "0xa, 0xb, 0xc");
  EXPECT_EQ(app.eth_send_status, sent.message);
  EXPECT_EQ(app.success_notice, "Ethereum transaction broadcast.");
  EXPECT_FALSE(app.error_notice);
  EXPECT_EQ(services.refreshes, 1) << "a refresh in the same frame";

  // Some went out, then one failed: shown as sent, with the failure beside it, and only the
  // unpaid rows stay in the form so that sending again pays nobody twice.
  app.eth_send_multi = true;
  // The blank second row is skipped when paying but still counts in row numbers. Two hashes
  // therefore mean rows 1 and 3 were paid, which agrees with an error that names row 4.
  app.eth_send_rows = {{"0x1", "1"}, {"", ""}, {"0x2", "2"}, {"0x3", "3"}};
  sent.tx_hashes = {"0xa", "0xb"};
  sent.error = "row 4 and later rows were not broadcast: refused";
  channel(app.eth_send_rx).send(sent);
  frame(apply_ethereum_send_result, t0);
  // The two rows left are the blank one and the unpaid "0x3". Keeping a paid row would pay its
  // recipient again on the next send.
  ASSERT_EQ(app.eth_send_rows.size(), 2u);
  EXPECT_EQ(app.eth_send_rows[0][0], "");
  EXPECT_EQ(app.eth_send_rows[1][0], "0x3");
  app.eth_send_multi = false;

  sent.tx_hashes = {"0xa"};
  sent.error = "row 2 and later rows were not broadcast: refused";
  sent.message = "Broadcast 1 Ethereum transaction(s): 0xa. Of 3 rows, " + sent.error;
  channel(app.eth_send_rx).send(sent);
  frame(apply_ethereum_send_result, t0);
  // One transaction is already out, so the state is pending despite the error; calling it failed
  // would invite a second payment.
  EXPECT_EQ(app.eth_send_state, kTxPending);
  EXPECT_EQ(app.eth_send_tx_hashes, "0xa");
  // The notice carries the whole message, including the hash that went out, and not only the error
  // part.
  EXPECT_EQ(app.error_notice, sent.message);

  channel(app.eth_send_rx).send(WorkerFailure{"nonce too large"});
  frame(apply_ethereum_send_result, t0);
  EXPECT_EQ(app.eth_send_state, kTxFailed);
  EXPECT_EQ(app.eth_send_status, "nonce too large");
  { Sender<EthWorkerMsg> gone = channel(app.eth_send_rx); }
  frame(apply_ethereum_send_result, t0);
  EXPECT_EQ(app.eth_send_status, "Ethereum send worker disconnected.");
  // The three broadcasts asked for one refresh each. The reported failure and the lost worker
  // added none.
  EXPECT_EQ(services.refreshes, 3);
}

TEST_F(EthereumSteps, VaultAnswersNameTheFamily) {
  // EURS belongs to the euro family, so the texts below must name the family's own token EURV and
  // not the chosen asset.
  app.vault_asset = kAssetEurs;
  { Sender<EthWorkerMsg> gone = channel(app.eth_vault_rx); }
  frame(apply_vault_result, t0);
  EXPECT_EQ(app.vault_state, kTxFailed);
  EXPECT_EQ(app.vault_status, "EURV vault worker disconnected.");
  EthVaultBroadcast done;
  done.tx_hashes = {"0x1", "0x2"};
  done.message = "stablecoin mint broadcast 2 Ethereum transaction(s): 0x1, 0x2";
  channel(app.eth_vault_rx).send(done);
  frame(apply_vault_result, t0);
  EXPECT_EQ(app.vault_state, kTxPending);
  EXPECT_EQ(app.vault_tx_hashes, "0x1, 0x2");
  EXPECT_EQ(app.success_notice, "EURV vault transaction broadcast.");
  // Only the broadcast asked for a refresh; the lost worker before it did not.
  EXPECT_EQ(services.refreshes, 1);
}

// Row numbers in errors start at 1 and count blank rows, so the bad third row is reported as row 3
// although only one filled row comes before it. A row counts as blank when both fields hold
// nothing but white space; one filled field alone is an error. The limit is inclusive: 32 rows
// pass and 33 are refused.
TEST_F(EthereumSteps, SendFormChecks) {
  struct Case {
    bool multi;
    std::vector<std::array<std::string, 2>> rows;
    std::string recipient, amount;
    std::string error;  // empty: accepted
    size_t count = 0;
  } cases[] = {
      {true, {{kOther, "1"}, {"", " "}, {kAddress, "2"}}, "", "", "", 2},
      {true, {{kOther, "1"}, {"", ""}, {"0x12", "2"}}, "", "", "Invalid multi-send row 3. Use a valid 0x address and amount."},
      {true, {{kOther, ""}}, "", "", "Invalid multi-send row 1. Use a valid 0x address and amount."},
      {true, {{"", "5"}}, "", "", "Invalid multi-send row 1. Use a valid 0x address and amount."},
      {true, {{"", ""}}, "", "", "Add at least one multi-send row."},
      {true, std::vector<std::array<std::string, 2>>(32, {kOther, "1"}), "", "", "", 32},
      {true, std::vector<std::array<std::string, 2>>(33, {kOther, "1"}), "", "",
       "Ethereum multi-send is capped at 32 separate transactions."},
      {false, {}, " " + kOther.substr(2) + " ", " 1 ", "", 1},
      {false, {}, kOther, " ", "Valid 0x recipient and amount are required."},
  };
  // All four form fields are set in each round, so nothing of an earlier case can decide a later
  // one.
  for (const Case& c : cases) {
    app.eth_send_multi = c.multi;
    app.eth_send_rows = c.rows;
    app.eth_send_recipient = c.recipient;
    app.eth_send_amount = c.amount;
    Result<std::vector<EthereumSendRow>> rows = ethereum_send_rows_to_send(app);
    if (c.error.empty()) {
      ASSERT_TRUE(rows.ok()) << rows.error().full_text();
      EXPECT_EQ(rows->size(), c.count);
    } else {
      ASSERT_FALSE(rows.ok()) << c.error;
      EXPECT_EQ(rows.error().full_text(), c.error);
    }
  }
  // The recipient goes to the worker trimmed, as typed.
  app.eth_send_multi = false;
  app.eth_send_recipient = " " + kOther.substr(2) + " ";
  app.eth_send_amount = "1";
  EXPECT_EQ(ethereum_send_rows_to_send(app)->front().recipient, kOther.substr(2));
}

TEST_F(EthereumSteps, SubmitStartsOneWorkerOrFailsInTheWindow) {
  Spawns spawns;
  // USDV has no built-in contract, so the submission must stop before any worker is asked for.
  open_ethereum_send_window(app, kAssetUsdv);
  app.eth_send_recipient = kOther;
  app.eth_send_amount = "1";
  submit_ethereum_send(app, spawns.spawn());
  EXPECT_EQ(app.eth_send_state, kTxFailed);
  EXPECT_EQ(app.eth_send_status, "Paste a valid USDV token contract before sending.");
  EXPECT_TRUE(spawns.jobs.empty());

  open_ethereum_send_window(app, kAssetUsdt);
  // Opening the window clears the earlier failure but leaves the typed fields alone.
  EXPECT_EQ(app.eth_send_state, kTxIdle);
  EXPECT_TRUE(app.eth_send_status.empty());
  EXPECT_EQ(app.eth_send_recipient, kOther) << "reopening keeps the form";
  submit_ethereum_send(app, spawns.spawn());
  EXPECT_EQ(app.eth_send_state, kTxSubmitting);
  EXPECT_EQ(app.eth_send_status, "Signing and broadcasting 1 USDT transaction(s)...");
  // The stored job never runs, which is why the state stays at submitting.
  EXPECT_EQ(spawns.jobs.size(), 1u);
  EXPECT_TRUE(app.eth_send_rx);

  // The submission before this one left a receiver behind. A refused start has to clear it as
  // well, or the window would keep waiting on a worker that does not exist.
  spawns.refuse = true;
  submit_ethereum_send(app, spawns.spawn());
  EXPECT_EQ(app.eth_send_state, kTxFailed);
  EXPECT_EQ(app.eth_send_status, "Could not start the Ethereum send: no thread");
  EXPECT_FALSE(app.eth_send_rx);

  app.eth_book.wallets.clear();
  // The spawn function still refuses here, so getting the wallet text and not "no thread" proves
  // that the wallet is checked first.
  submit_ethereum_send(app, spawns.spawn());
  EXPECT_EQ(app.eth_send_status, "Create/import an Ethereum wallet first.");
}

TEST_F(EthereumSteps, VaultWindowChecksInOrder) {
  Spawns spawns;
  app.vault_receiver = "";
  open_vault_window(app, true, kAssetUsdv);
  // USDV cannot be its own reserve, so opening the window with it falls back to USDT.
  EXPECT_EQ(app.vault_asset, kAssetUsdt);
  EXPECT_EQ(app.vault_receiver, kAddress) << "a blank receiver takes the wallet's address";
  app.vault_receiver = "0x12";
  open_vault_window(app, false, kAssetUsdc);
  EXPECT_EQ(app.vault_receiver, "0x12") << "a filled receiver is kept";

  // The receiver "0x12" is wrong too, yet the contract error is shown: contracts are checked
  // before the receiver.
  submit_vault(app, spawns.spawn());
  EXPECT_EQ(app.vault_status, "Paste valid USDV token and ReserveVault contract addresses first.");
  app.prefs.eth_usdv_token_contract = kOther;
  app.prefs.eth_usdv_vault_contract = "0x2222222222222222222222222222222222222222";
  app.vault_receiver = kOther.substr(0, 41);  // 39 digits
  submit_vault(app, spawns.spawn());
  EXPECT_EQ(app.vault_status, "Receiver must be a valid 0x Ethereum address.");
  // Forty digits without the prefix are accepted as a receiver.
  app.vault_receiver = kOther.substr(2);
  app.vault_amount = " ";
  submit_vault(app, spawns.spawn());
  EXPECT_EQ(app.vault_state, kTxSubmitting) << "a blank amount is the worker's to refuse";
  // The double space is where the trimmed, empty amount stands.
  EXPECT_EQ(app.vault_status, "Approving and minting  USDC into USDV...");
  // The two refused submissions never reached the spawn function.
  EXPECT_EQ(spawns.jobs.size(), 1u);
}

// Begins with an empty book, dropping the wallet the base fixture adds, and points the seal key
// into the temporary profile so that sealing a wallet does not touch the user's own key.
class EthereumWalletSection : public EthereumSteps {
 protected:
  EthereumWalletSection() {
    app.eth_book.wallets.clear();
    env_.emplace([this](Environment& e) { e.wallet_seal_key_path = profile_.root() / "seal" / "wallet-seal.key"; });
  }
  // Declared before env_, so it is built first and destroyed last: the directory that the seal key
  // path points into outlives the environment using it.
  TempProfile profile_;
  std::optional<ScopedEnvironment> env_;
  Spawns spawns;
};

TEST_F(EthereumWalletSection, ImportRulesAndTheKeyFieldIsAlwaysCleared) {
  // The cases run in order on one book. The first four must leave it empty, the fifth imports the
  // key and the sixth meets it again. 63 digits, 65 digits and a non-hex digit give the same text,
  // and "0x0X" shows that repeated prefixes in either case are removed.
  struct Case {
    std::string pasted;
    std::string status;
  } cases[] = {
      {"  ", "Paste an Ethereum private key first."},
      {kKey.substr(1), "Import failed: Ethereum private key must be 32 bytes hex"},
      {kKey + "0", "Import failed: Ethereum private key must be 32 bytes hex"},
      {"zz" + kKey.substr(2), "Import failed: Ethereum private key must be 32 bytes hex"},
      {"0x0X" + kKey, "Imported Ethereum wallet " + kAddress + "."},
      {"0X" + kKey, "Ethereum wallet " + kAddress + " is already imported."},
  };
  for (const Case& c : cases) {
    app.eth_wallet_key_input = c.pasted;
    import_ethereum_wallet(app, spawns.spawn());
    EXPECT_EQ(app.ethereum_wallet_status, c.status) << c.pasted;
    // The field is emptied after refusals too, so a pasted key does not stay in the form.
    EXPECT_TRUE(app.eth_wallet_key_input.empty()) << c.pasted;
  }
  ASSERT_EQ(app.eth_book.wallets.size(), 1u);
  EXPECT_EQ(app.eth_book.wallets[0].label, "Ethereum wallet");
  EXPECT_EQ(app.eth_book.wallets[0].private_key_hex, kKey);
  // Six attempts but one job: neither the refused keys nor the duplicate started a refresh.
  EXPECT_EQ(spawns.jobs.size(), 1u) << "the import refreshed";
  // A missing file reads as an empty string, which fails the address check below. The check that
  // the key is absent therefore cannot pass just because nothing was written.
  const std::string stored =
      TempProfile::read(resolve_app_path(std::filesystem::path(kEthereumWalletBookFile))).value_or("");
  EXPECT_NE(stored.find(kAddress), std::string::npos);
  // The key stays in plain hex in memory, but its text must not appear in the file.
  EXPECT_EQ(stored.find(kKey), std::string::npos);
}

TEST_F(EthereumWalletSection, CreateSelectsAndChoosingTheSameWalletDoesNothing) {
  // A label of only spaces counts as none and gives the default label.
  app.eth_wallet_label = "  ";
  create_ethereum_wallet(app, spawns.spawn());
  create_ethereum_wallet(app, spawns.spawn());
  ASSERT_EQ(app.eth_book.wallets.size(), 2u);
  // The newest wallet becomes the selected one.
  EXPECT_EQ(app.eth_book.selected_index, 1u);
  EXPECT_EQ(app.eth_book.wallets[1].label, "Ethereum wallet");
  EXPECT_TRUE(app.ethereum_wallet_status.starts_with("Created Ethereum wallet 0x")) << app.ethereum_wallet_status;
  EXPECT_NE(app.eth_book.wallets[0].address, app.eth_book.wallets[1].address);
  // Stored jobs never run, so a refresh already begun would stay marked as running. Clearing the
  // flag ends it by hand before the selections below are counted.
  app.eth_balance_refreshing = false;
  // Counting from here keeps the checks independent of how many jobs the two creations started.
  const size_t jobs = spawns.jobs.size();
  app.ethereum_wallet_status.clear();
  select_ethereum_wallet(app, 1, spawns.spawn());
  EXPECT_TRUE(app.ethereum_wallet_status.empty()) << "no save";
  EXPECT_EQ(spawns.jobs.size(), jobs) << "no refresh";
  select_ethereum_wallet(app, 0, spawns.spawn());
  EXPECT_EQ(app.ethereum_wallet_status, "Ethereum wallet book saved locally.");
  EXPECT_EQ(spawns.jobs.size(), jobs + 1);
}

}  // namespace
}  // namespace orv::desktop
