#pragma once
// Whether an OpenCL set-up error means the machine has no OpenCL runtime or platform at all,
// which is the one reason the kernel's tests may skip. The ICD loader answers -1001
// (CL_PLATFORM_NOT_FOUND_KHR) when no vendor is installed.

#include <string>

#include "desktop/gpu/opencl_api.h"

namespace orv::test {

inline bool no_opencl_platform(const std::string& error) {
  return error == desktop::kOpenClMissingText || error == "No OpenCL platforms found" ||
         error == "clGetPlatformIDs(count) failed with OpenCL error -1001";
}

}  // namespace orv::test
