/*
 * Prepares and describes the installation of a downloaded release, which a shell script carries
 * out once the program has ended. copy_into_private_dir places the archive and any signature in a
 * fresh directory of this user, install_root_of derives the installation root from the running
 * executable, and install_script_arguments lists the values in the order the script reads them.
 * The script unpacks into a new version directory, then renames a link over "current", so a
 * failure before that leaves the old version in place.
 */
#include "desktop/updater/install_script.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "desktop/updater/release_signature.h"
#include "desktop/updater/staging.h"
#include "desktop/updater/update_rules.h"
#include "platform/file_ops.h"

namespace orv::desktop::updater {
namespace {

// The eight positional parameters must match install_script_arguments. Failures from creating the
// versions directory up to the rename go through relaunch_old, which records the reason, removes
// the new directory and the archive, and starts the old executable. mv needs -T: without it, a
// "current" that links to a directory would receive the new link inside that directory instead of
// being replaced. rmdir removes the archive's directory only when it is empty.
constexpr std::string_view kScript = R"SH(#!/bin/sh
# Installs a verified ORV-Rure release archive and starts the program again. Every path
# arrives as an argument and is only ever used quoted.
archive=$1 root=$2 result=$3 old_exe=$4 config=$5 flag=$6 version=$7 old_pid=$8
umask 022
new_dir=
relaunch_old() {
  printf '%s\n' "ORV Rure update install failed: $1. The previous version was relaunched; retry from Updates or install manually." >"$result"
  [ -n "$new_dir" ] && rm -rf -- "$new_dir"
  rm -f -- "$archive" "$archive.sig"
  rmdir -- "${archive%/*}" 2>/dev/null
  "$old_exe" --config "$config" </dev/null &
  rm -f -- "$0"
  exit 1
}
# The program ends right after starting this script; wait for it (30 s at most).
waited=0
while [ "$old_pid" -gt 0 ] && kill -0 "$old_pid" 2>/dev/null && [ "$waited" -lt 30 ]; do
  sleep 1
  waited=$((waited + 1))
done
mkdir -p -- "$root/versions" || relaunch_old "cannot create $root/versions"
new_dir=$(mktemp -d -- "$root/versions/$version.XXXXXX") || relaunch_old "cannot create a version directory"
tar -xzf "$archive" -C "$new_dir" --no-same-owner || relaunch_old "cannot unpack the archive"
[ -x "$new_dir/bin/ORV-Rure" ] || relaunch_old "the archive holds no bin/ORV-Rure"
chmod 755 -- "$new_dir" || relaunch_old "cannot open the version directory"
# Until this rename the old version is the installed one; rename(2) switches in one step.
ln -s -- "$new_dir" "$root/.current.$$" || relaunch_old "cannot link the new version"
mv -T -- "$root/.current.$$" "$root/current" || { rm -f -- "$root/.current.$$"; relaunch_old "cannot switch to the new version"; }
rm -f -- "$result" "$archive" "$archive.sig"
rmdir -- "${archive%/*}" 2>/dev/null
printf '%s\n' post-update-restart >"$flag"
"$root/current/bin/ORV-Rure" --config "$config" </dev/null &
rm -f -- "$0"
exit 0
)SH";

uint64_t unix_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Copies in blocks of 1 MiB into a file that must not exist yet, and syncs before reporting
// success. kMaxInstallerBytes is passed to the open as the limit for the source.
Status copy_owner_only(const std::filesystem::path& from, const std::filesystem::path& to) {
  platform::FileOps& ops = platform::file_ops();
  ORV_ASSIGN_OR_RETURN(int in_fd, ops.open_read(from, kMaxInstallerBytes));
  platform::FileHandle in(ops, in_fd);
  ORV_ASSIGN_OR_RETURN(std::optional<int> out_fd, ops.create_exclusive(to, platform::kOwnerOnlyFileMode));
  if (!out_fd) return Error(fmt::format("{} exists", to.string()));
  platform::FileHandle out(ops, *out_fd);
  std::vector<char> block(size_t{1} << 20);
  for (;;) {
    ORV_ASSIGN_OR_RETURN(size_t got, in.read(block));
    if (got == 0) break;
    ORV_TRY(out.write(std::string_view(block.data(), got)));
  }
  return out.sync();
}

}  // namespace

std::string_view install_script_text() { return kScript; }

// Works on the path's text alone and resolves no links. "/opt/x/versions/2.AbC/bin/ORV-Rure" gives
// "/opt/x", and so does "/opt/x/bin/ORV-Rure", an installation without version directories.
std::filesystem::path install_root_of(const std::filesystem::path& executable) {
  std::filesystem::path root = executable.parent_path().parent_path();
  if (root.parent_path().filename() == "versions") return root.parent_path().parent_path();
  return root;
}

// The order is the script's $1 to $8. The version is sanitized because the script makes it part of
// a directory name.
std::vector<std::string> install_script_arguments(const InstallPaths& p) {
  return {p.archive.string(), p.root.string(),      p.result_file.string(),
          p.executable.string(), p.config.string(), p.flag_file.string(),
          sanitize_file_component(p.version), std::to_string(p.wait_for_pid)};
}

Result<std::filesystem::path> copy_into_private_dir(const std::filesystem::path& archive,
                                                    const std::filesystem::path& dir) {
  platform::FileOps& ops = platform::file_ops();
  ORV_TRY(ops.create_directories(dir));
  // A new directory of this user alone: nobody else can swap the copy between its check
  // and its use.
  const std::filesystem::path own =
      dir / fmt::format("install-{}-{}", platform::current_process_id(), unix_ms());
  // The mode gives access to the owner alone. The process id and the millisecond time keep the
  // names of separate runs apart.
  ORV_TRY(ops.create_directory(own, 0700));
  ORV_ASSIGN_OR_RETURN(platform::FileInfo info, ops.stat_no_follow(own));
  // Checks what is really on disk, without following a link. Any group or other bit is refused:
  // 0750 & 077 leaves 050, while 0700 leaves 0.
  if (info.kind != platform::FileKind::kDirectory || info.owner_uid != platform::current_user_id() ||
      (info.permissions & 077) != 0) {
    return Error(fmt::format("{} is not a private directory of this user", own.string()));
  }
  const std::filesystem::path copy = own / archive.filename();
  ORV_TRY(copy_owner_only(archive, copy));
  const std::filesystem::path sig = signature_path_of(archive);
  if (Result<bool> has_sig = platform::path_exists(ops, sig); has_sig.ok() && *has_sig) {
    // The signature is stored under the name derived from the copy, so it is found beside it. An
    // archive without one is still copied, and no error is raised here.
    ORV_TRY(copy_owner_only(sig, signature_path_of(copy)));
  }
  return copy;
}

}  // namespace orv::desktop::updater
