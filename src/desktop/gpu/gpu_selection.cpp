/*
 * Turns the GPU selector setting into the device labels to mine on, into display text, and into a
 * corrected setting after a rescan. These paths trim the selector first and sort it with the same
 * two predicates, so a given text is read alike in each. Expansion queries the OpenCL runtime on
 * each wildcard call, while the display text and the rescan work only from what the caller passes
 * in.
 */
#include "desktop/gpu/gpu_selection.h"

#include <fmt/format.h>

#include "util/text.h"

namespace orv::desktop {
namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A blank setting counts as "all", so callers that must tell the two apart test for empty first.
bool is_all(std::string_view trimmed) { return trimmed.empty() || ascii_iequals(trimmed, "all"); }
bool is_all_detected(std::string_view trimmed) { return ascii_iequals(trimmed, "alldetected"); }

// A failed listing becomes an empty list, so the caller cannot tell a missing runtime from a
// machine without GPUs.
std::vector<std::string> listed_labels_or_none() {
  Result<std::vector<std::string>> labels = list_opencl_gpus();
  if (!labels.ok()) return {};
  return std::move(labels).value();
}

}  // namespace

bool is_high_performance_label(std::string_view label) {
  std::string lower(label);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("nvidia") != std::string::npos || lower.find("rtx") != std::string::npos ||
         lower.find("gtx") != std::string::npos;
}

// The iterator moves past a match before returning, so repeated calls with the same `next` walk
// the list once and end with none.
std::optional<std::string> first_high_performance_label(
    std::vector<OpenClDevice>::const_iterator& next, std::vector<OpenClDevice>::const_iterator end) {
  while (next != end) {
    const OpenClDevice& device = *next++;
    if (is_high_performance_label(device.label)) return device.label;
  }
  return std::nullopt;
}

std::vector<std::string> expand_gpu_selector(std::string_view selector) {
  std::string_view trimmed = trim_white_space(selector);
  if (is_all_detected(trimmed)) return listed_labels_or_none();
  // A single label is passed on without checking that such a device exists.
  if (!is_all(trimmed)) return {std::string(trimmed)};

  Result<OpenClApi> api = load_opencl_library();
  if (api.ok()) {
    Result<std::vector<OpenClDevice>> devices = enumerate_opencl_devices(*api);
    if (devices.ok() && !devices->empty()) {
      std::vector<std::string> fast;
      auto next = devices->cbegin();
      while (std::optional<std::string> label = first_high_performance_label(next, devices->cend())) {
        fast.push_back(std::move(*label));
      }
      // With one "RTX" card and one integrated GPU, only the card is returned; with no match,
      // every device is.
      if (!fast.empty()) return fast;
      std::vector<std::string> every;
      for (const OpenClDevice& device : *devices) every.push_back(device.label);
      return every;
    }
  }
  // Reached when loading or enumeration fails or finds nothing.
  return listed_labels_or_none();
}

std::string gpu_selector_label(std::string_view selector, size_t detected) {
  std::string_view trimmed = trim_white_space(selector);
  if (is_all_detected(trimmed)) {
    if (detected > 0) return fmt::format("All detected GPUs (experimental, {} device(s))", detected);
    return "All detected GPUs (experimental; auto-detect at mining start)";
  }
  if (is_all(trimmed)) {
    if (detected > 0) {
      return fmt::format(
          "All high-performance GPUs by default ({} detected; integrated GPUs can be selected "
          "manually)",
          detected);
    }
    return "All high-performance GPUs (auto-detect at mining start)";
  }
  return std::string(trimmed);
}

GpuSelectorRefresh refresh_gpu_selector(std::string_view selector,
                                        const std::vector<std::string>& labels) {
  GpuSelectorRefresh out{std::string(selector), false};
  std::string_view trimmed = trim_white_space(selector);
  if (trimmed.empty()) {
    out.selector = "all";
    out.changed = true;
    return out;
  }
  // Wildcards survive a rescan even when `labels` is empty, and keep their original spelling and
  // spacing.
  if (is_all(trimmed) || is_all_detected(trimmed)) return out;
  for (const std::string& label : labels) {
    if (trim_white_space(label) == trimmed) return out;
  }
  // A device that went away falls back to the high-performance default.
  out.selector = "all";
  out.changed = true;
  return out;
}

}  // namespace orv::desktop
