#!/usr/bin/env bash
# Fails when node code outside src/platform touches files without the FileOps seam: a raw
# POSIX or C file call, a C++ file stream, a std::filesystem operation, or a POSIX file header.
set -euo pipefail
cd "$(dirname "$0")/.."

posix='(^|[^[:alnum:]_>:])::(remove|open|openat|creat|read|pread|write|pwrite|close|fsync|fdatasync|ftruncate|truncate|lseek|rename|renameat2?|link|linkat|unlink|unlinkat|stat|fstat|lstat|fstatat|mkdir|rmdir|chmod|fchmod|flock|fcntl|opendir|readdir|realpath|getcwd|chdir)\('
cstdio='(^|[^.>[:alnum:]_:])(std::)?(fopen|freopen|fread|fclose|fseek|ftell|tmpfile)\('
streams='std::(i|o)?fstream\b|#include <fstream>'
filesystem='\b(std::filesystem|fs)::(exists|is_regular_file|is_directory|is_symlink|file_size|create_directory|create_directories|remove|remove_all|rename|canonical|weakly_canonical|current_path|directory_iterator|recursive_directory_iterator|last_write_time|resize_file|permissions|status|symlink_status|copy|copy_file|space|temp_directory_path)\b'
headers='#include <(unistd|fcntl|dirent)\.h>|#include <sys/(stat|file|types)\.h>'

if found=$(grep -rnE "$posix|$cstdio|$streams|$filesystem|$headers" src \
    --include='*.cpp' --include='*.h' | grep -v '^src/platform/'); then
  echo "raw file access outside src/platform (use platform::FileOps):" >&2
  echo "$found" >&2
  exit 1
fi
