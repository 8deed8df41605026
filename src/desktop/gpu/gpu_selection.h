#pragma once
// Which GPUs mine: the forms of the `gpu_device_selector` setting ("all", "AllDetected" or
// one device label), what the settings panel shows for it and how a rescan keeps it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gpu/gpu_miner.h"

namespace orv::desktop {

// A label naming an NVIDIA card ("nvidia", "rtx" or "gtx", any case).
bool is_high_performance_label(std::string_view label);
// The label of the first device from `next` on that is high-performance, with `next` moved
// past it; none when the rest holds none.
std::optional<std::string> first_high_performance_label(
    std::vector<OpenClDevice>::const_iterator& next, std::vector<OpenClDevice>::const_iterator end);

// The device selectors that get one GPU hashing thread each (possibly none).
std::vector<std::string> expand_gpu_selector(std::string_view selector);

// The closed combo box text for `selector` with `detected` GPUs in the last scan.
std::string gpu_selector_label(std::string_view selector, size_t detected);

// What a rescan that found `labels` does to the setting.
struct GpuSelectorRefresh {
  std::string selector;
  bool changed = false;
};
GpuSelectorRefresh refresh_gpu_selector(std::string_view selector,
                                        const std::vector<std::string>& labels);

}  // namespace orv::desktop
