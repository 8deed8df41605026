/*
 * Lists the entries of a device folder and reads each one's "name" file for a readable label,
 * falling back to the entry's own name.
 */
#include "desktop/wallet/cameras.h"

#include <algorithm>

#include "platform/file_ops.h"
#include "util/text.h"

namespace orv::desktop {

std::vector<std::string> list_cameras(const std::filesystem::path& root) {
  platform::FileOps& ops = platform::file_ops();
  auto entries = ops.list_directory(root);
  if (!entries.ok()) return {};
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& entry : *entries) names.push_back(entry.name);
  // Sorting makes the result independent of the listing order. It compares text, so "video10"
  // comes before "video2".
  std::sort(names.begin(), names.end());
  std::vector<std::string> cameras;
  for (const std::string& entry : names) {
    // A device name is one short line; anything longer is not one.
    auto text = ops.read_file(root / entry / "name", 4096);
    std::string name = text.ok() ? to_utf8_lossy(trim_white_space(*text)) : std::string();
    cameras.push_back(name.empty() ? entry : name);
  }
  return cameras;
}

}  // namespace orv::desktop
