#!/bin/sh
# Stands in for curl in tests. Serves the files under $FAKE_CURL_ROOT/files by the path of the
# URL (the host is ignored) into the --output file. For a path P:
#   P.N      the body of the N-th request of P (else P itself);
#   P.exit   ends with that exit status instead (curl's 22 stands for an HTTP error);
#   P.hang   writes the process id to P.pid (whole, by a rename) and sleeps until it is killed;
#   no file  exit status 22.
# Every call is appended to $FAKE_CURL_ROOT/calls.log, its arguments separated by tabs.
root="${FAKE_CURL_ROOT:?FAKE_CURL_ROOT is not set}"
out=""
url=""
prev=""
for arg in "$@"; do
  if [ "$prev" = "--output" ]; then out="$arg"; fi
  prev="$arg"
  url="$arg"
done
{
  printf '%s' "curl"
  for arg in "$@"; do printf '\t%s' "$arg"; done
  printf '\n'
} >>"$root/calls.log"

path="${url#https://*/}"
base="$root/files/$path"
# Shell built-ins only up to the copy: on a slow machine each process started costs more than
# the download it stands for.
key=""
rest="$path"
while :; do
  case "$rest" in
    */*) key="$key${rest%%/*}_"; rest="${rest#*/}" ;;
    *) key="$key$rest"; break ;;
  esac
done
[ -d "$root/counts" ] || mkdir -p "$root/counts"
n=0
if [ -f "$root/counts/$key" ]; then read -r n <"$root/counts/$key" || n=0; fi
n=$((n + 1))
echo "$n" >"$root/counts/$key"

if [ -f "$base.hang" ]; then
  # Written aside and renamed, so that a reader never finds the file without its number.
  echo "$$" >"$base.pid.part" && mv -f "$base.pid.part" "$base.pid"
  exec sleep 600
fi
if [ -f "$base.exit" ]; then exit "$(cat "$base.exit")"; fi
body="$base"
if [ -f "$base.$n" ]; then body="$base.$n"; fi
if [ ! -f "$body" ]; then exit 22; fi
cat "$body" >"$out" || exit 23
exit 0
