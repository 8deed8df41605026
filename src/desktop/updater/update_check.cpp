#include "desktop/updater/update_check.h"

#include <fmt/format.h>

#include "desktop/updater/curl_fetch.h"
#include "desktop/updater/release_signature.h"
#include "desktop/updater/staging.h"
#include "desktop/updater/update_rules.h"
#include "platform/file_ops.h"
#include "storage/state_file.h"

namespace orv::desktop::updater {
namespace {

constexpr uint64_t kManifestMaxTimeSecs = 60;
constexpr uint64_t kLegacyMaxTimeSecs = 240;

void remove_quietly(const std::filesystem::path& path) { (void)platform::file_ops().remove(path); }

std::optional<std::string> origin_if(bool official, const std::string& origin) {
  if (official) return origin;
  return std::nullopt;
}

Result<std::string> fetch_manifest_text(const UpdateCheckRequest& r, bool official, const std::string& origin) {
  const std::filesystem::path temp = updater_temp_path(r.updater_dir, "manifest-download", "json.part");
  ORV_TRY(download_with_curl(r.url, temp, kManifestMaxTimeSecs, kMaxManifestBytes, origin_if(official, origin)));
  Result<std::string> text = [&]() -> Result<std::string> {
    ORV_TRY(check_staged_size(temp, std::nullopt, kMaxManifestBytes));
    return platform::file_ops().read_file(temp, kMaxManifestBytes).context(
        fmt::format("read update manifest {}", temp.string()));
  }();
  remove_quietly(temp);
  return text;
}

// The staged archive's signature check; on a refusal nothing of it stays staged.
Result<InstallerSignatureInfo> verify_staged(const std::filesystem::path& final_path, const UpdateManifest& m,
                                             const UpdateCheckRequest& r, bool official) {
  const std::filesystem::path sig = signature_path_of(final_path);
  Result<InstallerSignatureInfo> checked = [&]() -> Result<InstallerSignatureInfo> {
    if (!m.signature.empty()) {
      ORV_TRY(storage::write_state_file_atomic(sig, signature_file_text(m.channel, m.version, m.sha256, m.signature)));
    } else {
      remove_quietly(sig);
    }
    ORV_ASSIGN_OR_RETURN(InstallerSignatureInfo info, check_installer_signature(final_path, r.publisher_key));
    if (info.version.empty()) return Error("Downloaded installer is missing ProductVersion metadata");
    if (compare_versions(info.version, m.version) != 0) {
      return Error(fmt::format("Downloaded installer version mismatch: got {}, manifest says {}", info.version,
                               m.version));
    }
    ORV_TRY(check_installer_signer(info.signature_status, info.signer, expected_installer_signer(r.publisher_key),
                                   official));
    return info;
  }();
  if (!checked.ok()) {
    remove_quietly(final_path);
    remove_quietly(sig);
  }
  return checked;
}

Result<UpdateCheckOutcome> manifest_check(const UpdateCheckRequest& r) {
  ORV_ASSIGN_OR_RETURN(std::string origin, parse_https_url(r.url, "Update manifest URL"));
  bool official = origin == r.official_origin;
  ORV_ASSIGN_OR_RETURN(std::string text, fetch_manifest_text(r, official, origin));
  ORV_ASSIGN_OR_RETURN(UpdateManifest m, parse_update_manifest(text));
  ORV_ASSIGN_OR_RETURN(std::string installer_origin, check_update_manifest(m));
  official = official && installer_origin == origin;
  const std::string signature = manifest_update_signature(m);
  if (compare_versions(m.version, r.current_version) <= 0) {
    return UpdateCheckOutcome(UpdateUpToDate{signature, fmt::format("Current version {} is up to date.", r.current_version)});
  }
  const std::optional<uint64_t> expected = m.expected_size();
  const std::filesystem::path final_path = r.updater_dir / staged_archive_name(m.version, m.sha256);
  platform::FileOps& ops = platform::file_ops();
  bool reuse = false;
  if (Result<bool> exists = platform::path_exists(ops, final_path); exists.ok() && *exists) {
    Result<uint64_t> size = check_staged_size(final_path, expected, kMaxInstallerBytes);
    Result<std::string> digest = size.ok() ? sha256_file_hex(final_path) : Result<std::string>(Error(""));
    reuse = digest.ok() && *digest == m.sha256;
    if (!reuse) {
      if (Status removed = ops.remove(final_path); !removed.ok()) {
        return std::move(removed).error().context(fmt::format("remove invalid staged update {}", final_path.string()));
      }
    }
  }
  if (!reuse) {
    StageRequest stage{m.url, updater_temp_path(r.updater_dir, "installer-download", "tar.gz.part"), official,
                       installer_origin, expected, m.sha256, final_path};
    Result<uint64_t> staged = download_and_stage_installer(stage);
    if (!staged.ok()) {
      remove_quietly(stage.temp);
      return std::move(staged).error();
    }
  }
  ORV_TRY(verify_staged(final_path, m, r, official));
  ORV_ASSIGN_OR_RETURN(uint64_t size, check_staged_size(final_path, expected, kMaxInstallerBytes));
  UpdateReady ready;
  ready.version = m.version;
  ready.installer_path = final_path.string();
  ready.sha256 = m.sha256;
  ready.size = size;
  ready.allow_unsigned = official;
  ready.legacy_signature = signature;
  ready.status = fmt::format("ORV Rure {} was staged atomically and verified against manifest SHA256.", m.version);
  return UpdateCheckOutcome(std::move(ready));
}

// An archive fetched without a manifest has no signed statement beside it, so it can never
// pass the signature check; the download is still bounded and removed.
Result<UpdateCheckOutcome> legacy_check(const UpdateCheckRequest& r) {
  ORV_ASSIGN_OR_RETURN(std::string origin, parse_https_url(r.url, "Legacy update URL"));
  const bool official = origin == r.official_origin;
  const std::filesystem::path temp = updater_temp_path(r.updater_dir, "legacy-installer-download", "tar.gz.part");
  Result<InstallerSignatureInfo> info = [&]() -> Result<InstallerSignatureInfo> {
    ORV_TRY(download_with_curl(r.url, temp, kLegacyMaxTimeSecs, kMaxInstallerBytes, origin_if(official, origin)));
    ORV_TRY(check_staged_size(temp, std::nullopt, kMaxInstallerBytes));
    ORV_TRY(sha256_file_hex(temp));
    return check_installer_signature(temp, r.publisher_key);
  }();
  remove_quietly(temp);
  if (!info.ok()) return std::move(info).error();
  if (info->version.empty()) return Error("Downloaded legacy installer is missing ProductVersion metadata");
  return Error(fmt::format("Downloaded installer signature is {}; expected a Valid pinned signature",
                           info->signature_status));
}

}  // namespace

UpdateCheckOutcome check_for_update(const UpdateCheckRequest& request) {
  Result<UpdateCheckOutcome> outcome = is_manifest_url(request.url) ? manifest_check(request) : legacy_check(request);
  if (!outcome.ok()) return UpdateFailed{outcome.error().full_text()};
  return std::move(outcome).value();
}

void run_update_check(Sender<UpdateCheckOutcome> sender, UpdateCheckRequest request) {
  (void)sender.send(check_for_update(request));
}

}  // namespace orv::desktop::updater
