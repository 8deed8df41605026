/*
 * Runs the update check end to end against a real HTTPS server on the loopback address, then
 * judges both the returned outcome and what is left in the updater folder. The usual path is a
 * Release record, changed in one field at most, that check() signs, publishes as archive plus
 * manifest and then asks check_for_update about. One server serves the whole suite and its request
 * log keeps growing, so request counts are compared with a reading taken earlier in the same test.
 * The profile and the publisher key are new for each test, so nothing staged by one test can
 * satisfy another.
 */
#include "desktop/updater/update_check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../desktop_fixture.h"
#include "desktop/updater/curl_fetch.h"
#include "desktop/updater/release_signature.h"
#include "desktop/updater/staging.h"
#include "desktop/updater/update_rules.h"
#include "test_release_key.h"
#include "update_server_fixture.h"

namespace orv::desktop::updater {
namespace {

const char* kManifestPath = "/mainnet/windows-x64/manifest.json";
const char* kArchivePath = "/releases/ORV-Rure-v1.9.0.tar.gz";

// sha256_file_hex takes a path, so the bytes go through a file. That file lies in a scratch
// profile of its own and so cannot turn up in what staged() lists.
std::string sha256_hex_of(const std::string& bytes) {
  testing::TempProfile scratch;
  testing::TempProfile::write(scratch.root() / "f", bytes);
  return *sha256_file_hex(scratch.root() / "f");
}

// The defaults describe a release that is accepted, so a test that changes one field gets a
// refusal with one cause. The last three fields replace values that check() otherwise derives from
// the archive.
struct Release {
  std::string version = "v1.9.0";
  std::string channel = std::string(kExpectedUpdateChannel);
  std::string network = "mainnet";
  std::string archive = "release archive of v1.9.0";
  std::string sha256;            // the archive's when empty
  std::optional<uint64_t> size;  // none: the archive's
  std::string signature;         // the publisher's when empty
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The server is started once for the suite, because each start makes certificates first. It is
  // deleted in TearDownTestSuite, ahead of the static server_dir_ whose folder it serves.
  static void SetUpTestSuite() { server_ = new TestUpdateServer(server_dir_.root()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Publishes the release and runs one check.
  UpdateCheckOutcome check(const Release& r, std::string url = "") {
    // An overridden digest also goes into the signed statement. The digest case therefore carries
    // a genuine signature over the wrong digest, and only the hash of the downloaded bytes can
    // refuse it.
    const std::string digest = r.sha256.empty() ? sha256_hex_of(r.archive) : r.sha256;
    const std::string signature =
        r.signature.empty() ? publisher_.sign_hex(release_statement(r.channel, r.version, digest)) : r.signature;
    server_->put(kArchivePath, r.archive);
    // Doubled braces are fmt's way to write single ones. The size is put in without quotes because
    // the manifest reader takes only a number there.
    server_->put(kManifestPath,
                 fmt::format(R"({{"version":"{}","url":"{}","sha256":"{}","channel":"{}","network":"{}",)"
                             R"("published_at":"2026-12-01","size":{},"signature":"{}"}})",
                             r.version, server_->url(kArchivePath), digest, r.channel, r.network,
                             r.size.value_or(r.archive.size()), signature));
    // The server's own origin is passed as the official one, which is what makes allow_unsigned
    // come out true. The running version is v1.8.6, so the default v1.9.0 counts as newer.
    UpdateCheckRequest request{url.empty() ? server_->url(kManifestPath) : url, "v1.8.6", server_->origin(),
                               publisher_.public_hex(), updater_dir()};
    return check_for_update(request);
  }
  std::filesystem::path updater_dir() const { return profile_.root() / "updater"; }
  // What the updater folder holds, by name.
  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    // A refusal may come before the folder is created, so a missing folder counts as empty instead
    // of making the iterator throw.
    if (!std::filesystem::exists(updater_dir())) return names;
    for (const auto& e : std::filesystem::directory_iterator(updater_dir())) names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Gives a text for successes too, so a wrong outcome shows up as a readable mismatch in
  // EXPECT_EQ.
  static std::string failure(const UpdateCheckOutcome& o) {
    if (auto* f = std::get_if<UpdateFailed>(&o)) return f->error;
    return "not a failure";
  }

  static inline testing::TempProfile server_dir_;
  static inline TestUpdateServer* server_ = nullptr;
  testing::TempProfile profile_;
  TestReleaseKey publisher_;
};

TEST_F(UpdateCheckTest, StagesAVerifiedReleaseAndReusesItOnTheNextCheck) {
  Release release;
  const int before = server_->requests_for(kArchivePath);
  UpdateCheckOutcome first = check(release);
  const auto* ready = std::get_if<UpdateReady>(&first);
  ASSERT_NE(ready, nullptr) << failure(first);
  const std::string digest = sha256_hex_of(release.archive);
  const std::string name = staged_archive_name("v1.9.0", digest);
  EXPECT_EQ(ready->installer_path, (updater_dir() / name).string());
  EXPECT_EQ(ready->version, "v1.9.0");
  EXPECT_EQ(ready->sha256, digest);
  EXPECT_EQ(ready->size, release.archive.size());
  EXPECT_TRUE(ready->allow_unsigned);  // fetched from the official origin
  EXPECT_EQ(ready->status, "ORV Rure v1.9.0 was staged atomically and verified against manifest SHA256.");
  EXPECT_EQ(staged(), (std::vector<std::string>{name, name + ".sig"}));  // no temporaries left

  // The same bytes are published again, so version and digest lead to the same staged name. The
  // manifest is fetched anew, while the archive's count stays at the one request of the first
  // check.
  UpdateCheckOutcome second = check(release);
  ASSERT_TRUE(std::holds_alternative<UpdateReady>(second)) << failure(second);
  EXPECT_EQ(server_->requests_for(kArchivePath), before + 1);  // the staged archive was reused
}

TEST_F(UpdateCheckTest, RefusalsLeaveNothingStaged) {
  // A second key pair. Its signature is over the right statement and well formed, so the case
  // fails only because the manifest's signer is not the pinned publisher.
  const TestReleaseKey stranger;
  const std::string archive_digest = sha256_hex_of(Release{}.archive);
  struct Case {
    const char* name;
    Release release;
    std::string want;
  };
  Release digest_mismatch, bad_signature, other_key, channel, network, oversized;
  digest_mismatch.sha256 = std::string(64, 'b');
  bad_signature.signature = std::string(128, 'c');
  other_key.signature = stranger.sign_hex(release_statement(kExpectedUpdateChannel, "v1.9.0", archive_digest));
  // check() signs the changed channel as well, so the signature fits and only the channel
  // comparison can refuse this release.
  channel.channel = "testnet-windows-x64";
  network.network = "testnet";
  // The archive has 25 bytes and the manifest announces 10, so the refusal reads "got 25, expected
  // 10 bytes".
  oversized.size = 10;
  const Case cases[] = {
      {"digest", digest_mismatch,
       fmt::format("Downloaded installer SHA256 mismatch: got {}, expected {}", archive_digest, std::string(64, 'b'))},
      {"signature", bad_signature, "Downloaded installer signature is NotTrusted; expected a Valid pinned signature"},
      {"other key", other_key, "Downloaded installer signature is NotTrusted; expected a Valid pinned signature"},
      {"channel", channel, "Update manifest channel mismatch: testnet-windows-x64, expected mainnet-windows-x64"},
      {"network", network, "Update manifest network mismatch: testnet, expected mainnet"},
      {"larger than announced", oversized,
       fmt::format("Staged update size mismatch: got {}, expected 10 bytes", Release{}.archive.size())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(check(c.release)), c.want) << c.name;
    // The cases share one updater folder, so each must leave it empty or the next would inherit
    // its files.
    EXPECT_EQ(staged(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(UpdateCheckTest, ManifestBeyondItsCapIsRefused) {
  // One byte over the cap. The body is blank and could not be parsed either, but the error is the
  // download's, which shows that the size is refused before any parsing.
  server_->put("/big/manifest.json", std::string(kMaxManifestBytes + 1, ' '));
  UpdateCheckRequest request{server_->url("/big/manifest.json"), "v1.8.6", "", "", updater_dir()};
  const std::string error = failure(check_for_update(request));
  // Only the start is compared, because the reason given for each attempt is not fixed by this
  // test.
  EXPECT_TRUE(error.starts_with("Update download failed after 3 bounded attempts: attempt 1: ")) << error;
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(UpdateCheckTest, AnArchiveWithoutManifestIsNeverStaged) {
  server_->put("/ORV-Rure-Latest.tar.gz", "an archive nobody signed");
  // The path does not end in .json, so the address is taken for an archive and not for a manifest.
  // It is downloaded, found to lack version metadata and removed again.
  UpdateCheckRequest request{server_->url("/ORV-Rure-Latest.tar.gz"), "v1.8.6", server_->origin(),
                             publisher_.public_hex(), updater_dir()};
  EXPECT_EQ(failure(check_for_update(request)), "Downloaded legacy installer is missing ProductVersion metadata");
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(UpdateCheckTest, CurrentVersionNeedsNoDownload) {
  Release current;
  current.version = "v1.8.6.0";
  UpdateCheckOutcome o = check(current);
  const auto* up_to_date = std::get_if<UpdateUpToDate>(&o);
  ASSERT_NE(up_to_date, nullptr) << failure(o);
  EXPECT_EQ(up_to_date->status, "Current version v1.8.6 is up to date.");
  EXPECT_TRUE(up_to_date->legacy_signature.starts_with("manifest|mainnet-windows-x64|v1.8.6.0|"));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(UpdateCheckTest, RedirectToAnotherOriginFailsEveryAttempt) {
  const std::filesystem::path out = profile_.root() / "fetched.json";
  const std::string target = "https://localhost:" + server_->origin().substr(server_->origin().rfind(':') + 1) +
                             std::string(kManifestPath);
  server_->put(kManifestPath, "{}");
  Status got = download_with_curl(server_->url("/redirect?to=" + target), out, 30, 1024, server_->origin());
  ASSERT_FALSE(got.ok());
  const std::string record = fmt::format("redirect origin https://localhost:{} did not match required {}",
                                         server_->origin().substr(server_->origin().rfind(':') + 1), server_->origin());
  // The index {0} repeats one record, so the three attempts must fail for the same reason: a
  // refused redirect is retried like other failures.
  EXPECT_EQ(got.error().full_text(),
            fmt::format("Update download failed after 3 bounded attempts: attempt 1: {0} | attempt 2: {0} | "
                        "attempt 3: {0}",
                        record));
  EXPECT_FALSE(std::filesystem::exists(out));
  // Without a required origin the same redirect is followed.
  EXPECT_TRUE(download_with_curl(server_->url("/redirect?to=" + target), out, 30, 1024, std::nullopt).ok());
}

}  // namespace
}  // namespace orv::desktop::updater
