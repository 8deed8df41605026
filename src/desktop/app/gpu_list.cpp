/*
 * Keeps the detected OpenCL devices and the saved device choice in step.
 */
#include "desktop/app/gpu_list.h"

#include "desktop/gpu/gpu_selection.h"

namespace orv::desktop {

std::vector<std::string> detected_opencl_gpus() {
  Result<std::vector<std::string>> labels = list_opencl_gpus();
  // A failed scan yields the same empty list as a scan that found nothing.
  if (!labels.ok()) return {};
  return std::move(labels).value();
}

void refresh_gpu_list(DesktopApp& app, Instant now) {
  app.opencl_gpu_names = detected_opencl_gpus();
  app.gpu_scan_at = now;
  // The selector is checked against the list just stored, so the scan must come first. An
  // unchanged choice triggers no save.
  GpuSelectorRefresh refreshed = refresh_gpu_selector(app.prefs.gpu_device_selector,
                                                      app.opencl_gpu_names);
  if (refreshed.changed) {
    app.prefs.gpu_device_selector = std::move(refreshed.selector);
    app.prefs_dirty = true;
  }
}

std::string gpu_selector_label(const DesktopApp& app) {
  return gpu_selector_label(app.prefs.gpu_device_selector, app.opencl_gpu_names.size());
}

}  // namespace orv::desktop
