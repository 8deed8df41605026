#pragma once
// The detected GPU list of the record and the `gpu_device_selector` setting it keeps honest.

#include <string>
#include <vector>

#include "desktop/app/desktop_app.h"

namespace orv::desktop {

// The labels of the OpenCL GPUs found now, best first; none when there is no runtime or
// no device.
std::vector<std::string> detected_opencl_gpus();

// Scans again, records the scan time and puts the selector back to "all" (marking the
// settings for saving) when it is empty or names a device the scan did not find.
void refresh_gpu_list(DesktopApp& app, Instant now);

// The closed combo box text of the current choice.
std::string gpu_selector_label(const DesktopApp& app);

}  // namespace orv::desktop
