/*
 * Checks the two decisions made before a downloaded release is accepted: whether a reported status
 * and signer satisfy the pinned signer, and which status a detached signature file earns for an
 * archive. The second test signs with throwaway keys, then varies the key, version, archive bytes
 * or file format one at a time to reach each status.
 */
#include "desktop/updater/release_signature.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/updater/staging.h"
#include "desktop/updater/update_rules.h"
#include "../desktop_fixture.h"
#include "test_release_key.h"

namespace orv::desktop::updater {
namespace {

// Binary mode keeps the bytes exact for hashing, and the temporary stream closes at the end of the
// statement, so the file is complete before anything reads it.
void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReleaseSignature, SignerDecisionTable) {
  const std::string pinned = "ed25519:" + std::string(64, 'a');
  struct Case {
    const char* status;
    std::string signer;
    bool official;
    std::string want;
  };
  // The pinned text may stand inside a longer signer, but case counts for both status and signer.
  // A status other than Valid is refused even when the signer matches.
  const Case cases[] = {
      {"Valid", pinned, false, "accepted"},
      {"Valid", "key " + pinned + " (publisher)", true, "accepted"},
      {"Valid", "ED25519:" + std::string(64, 'a'), true, "Downloaded installer signer mismatch: ED25519:" + std::string(64, 'a')},
      // Unsigned is refused also from the official origin.
      {"NotSigned", "", true, "Downloaded installer signature is NotSigned; expected a Valid pinned signature"},
      {"NotSigned", "", false, "Downloaded installer signature is NotSigned; expected a Valid pinned signature"},
      {"NotTrusted", pinned, true, "Downloaded installer signature is NotTrusted; expected a Valid pinned signature"},
      {"valid", pinned, true, "Downloaded installer signature is valid; expected a Valid pinned signature"},
  };
  for (const Case& c : cases) {
    Status got = check_installer_signer(c.status, c.signer, pinned, c.official);
    EXPECT_EQ(got.ok() ? std::string("accepted") : got.error().full_text(), c.want) << c.status << " " << c.signer;
  }
}

TEST(ReleaseSignature, DetachedSignatureOfAnArchive) {
  testing::TempProfile dir;
  const TestReleaseKey publisher, other;
  const std::filesystem::path archive = dir.root() / "ORV-Rure-v1.9.0.tar.gz";
  write(archive, "archive bytes");
  Result<std::string> digest = sha256_file_hex(archive);
  ASSERT_TRUE(digest.ok());
  const std::string statement = release_statement(kExpectedUpdateChannel, "v1.9.0", *digest);
  // Signs the same three fields it writes out, so its files are consistent; the edited-version
  // case pairs v9.9.9 with a signature made for v1.9.0 instead.
  const auto sig_file = [&](const TestReleaseKey& key, std::string_view version, std::string_view sha) {
    return signature_file_text(kExpectedUpdateChannel, version, sha,
                               key.sign_hex(release_statement(kExpectedUpdateChannel, version, sha)));
  };
  struct Case {
    const char* name;
    std::string sig_text;  // "" : no signature file
    std::string archive_text;
    const char* status;
    const char* version;
  };
  // With a changed archive the signature still fits the statement, but the digest no longer fits
  // the file, hence HashMismatch and not NotTrusted. The version is filled in even for refused
  // files, so it means nothing until the status is Valid.
  const Case cases[] = {
      {"valid", sig_file(publisher, "v1.9.0", *digest), "archive bytes", "Valid", "v1.9.0"},
      {"unsigned", "", "archive bytes", "NotSigned", ""},
      {"another key", sig_file(other, "v1.9.0", *digest), "archive bytes", "NotTrusted", "v1.9.0"},
      {"version edited after signing",
       signature_file_text(kExpectedUpdateChannel, "v9.9.9", *digest, publisher.sign_hex(statement)), "archive bytes",
       "NotTrusted", "v9.9.9"},
      {"archive changed", sig_file(publisher, "v1.9.0", *digest), "archive bytes!", "HashMismatch", "v1.9.0"},
      {"malformed", "ORV-Rure release\nversion: v1.9.0\n", "archive bytes", "UnknownError", ""},
  };
  for (const Case& c : cases) {
    write(archive, c.archive_text);
    // Removes the file of the previous case, or "unsigned" would find a signature.
    std::filesystem::remove(signature_path_of(archive));
    if (!c.sig_text.empty()) write(signature_path_of(archive), c.sig_text);
    Result<InstallerSignatureInfo> info = check_installer_signature(archive, publisher.public_hex());
    // A bad or missing signature is reported through the status and not as an error.
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().full_text();
    EXPECT_EQ(info->signature_status, c.status) << c.name;
    EXPECT_EQ(info->version, c.version) << c.name;
    EXPECT_EQ(info->signer, std::string(c.status) == "Valid" ? expected_installer_signer(publisher.public_hex()) : "")
        << c.name;
  }
  // Malformed input gives false as well: "zz" is not hex, and "00" is one byte where a signature
  // has 64.
  EXPECT_FALSE(verify_ed25519("zz", statement, publisher.sign_hex(statement)));
  EXPECT_FALSE(verify_ed25519(publisher.public_hex(), statement, "00"));
}

}  // namespace
}  // namespace orv::desktop::updater
