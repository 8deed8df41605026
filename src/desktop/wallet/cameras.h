#pragma once
// The cameras this computer has, for the recipient scan window: the video devices the kernel
// lists under /sys/class/video4linux, by their device name.

#include <filesystem>
#include <string>
#include <vector>

namespace orv::desktop {

inline constexpr std::string_view kVideoDeviceRoot = "/sys/class/video4linux";

// Each device's "name" (trimmed; the entry's own name when it has none), in entry order; none
// when the folder is missing or unreadable. Never fails.
std::vector<std::string> list_cameras(const std::filesystem::path& root = std::filesystem::path(kVideoDeviceRoot));

}  // namespace orv::desktop
