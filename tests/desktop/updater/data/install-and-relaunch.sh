#!/bin/sh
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
