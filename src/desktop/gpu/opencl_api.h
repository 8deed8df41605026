#pragma once
// The OpenCL runtime as the GPU miner sees it: the loaded ICD loader and the twenty entry
// points it calls, resolved by name. The table is plain data so that tests can hand the
// miner a fake runtime instead of the system's.

// The miner speaks OpenCL 1.2, which every runtime it meets provides.
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace orv::desktop {

struct OpenClFunctions {
  decltype(&::clGetPlatformIDs) get_platform_ids = nullptr;
  decltype(&::clGetDeviceIDs) get_device_ids = nullptr;
  decltype(&::clGetDeviceInfo) get_device_info = nullptr;
  decltype(&::clCreateContext) create_context = nullptr;
  decltype(&::clCreateCommandQueue) create_command_queue = nullptr;
  decltype(&::clCreateProgramWithSource) create_program_with_source = nullptr;
  decltype(&::clBuildProgram) build_program = nullptr;
  decltype(&::clGetProgramBuildInfo) get_program_build_info = nullptr;
  decltype(&::clCreateKernel) create_kernel = nullptr;
  decltype(&::clCreateBuffer) create_buffer = nullptr;
  decltype(&::clSetKernelArg) set_kernel_arg = nullptr;
  decltype(&::clEnqueueWriteBuffer) enqueue_write_buffer = nullptr;
  decltype(&::clEnqueueReadBuffer) enqueue_read_buffer = nullptr;
  decltype(&::clEnqueueNDRangeKernel) enqueue_nd_range_kernel = nullptr;
  decltype(&::clFinish) finish = nullptr;
  decltype(&::clReleaseMemObject) release_mem_object = nullptr;
  decltype(&::clReleaseKernel) release_kernel = nullptr;
  decltype(&::clReleaseProgram) release_program = nullptr;
  decltype(&::clReleaseCommandQueue) release_command_queue = nullptr;
  decltype(&::clReleaseContext) release_context = nullptr;
};

// The runtime library and its entry points, shared by every holder of an OpenClApi (a
// device list, a miner). The platform layer keeps the library itself mapped once opened.
struct OpenClRuntime {
  std::shared_ptr<void> library;
  OpenClFunctions fn;
};
using OpenClApi = std::shared_ptr<const OpenClRuntime>;

// The file the ICD loader is opened under.
inline constexpr const char* kOpenClLibraryFile = "libOpenCL.so.1";
// What every operation answers when the runtime is missing.
inline constexpr const char* kOpenClMissingText =
    "OpenCL.dll not found. Install/update AMD/Nvidia GPU drivers with OpenCL support.";

// Opens `file_name` and resolves the twenty entry points in their order; the first that is
// missing gives "OpenCL function not found: <name>" and the library is let go.
Result<OpenClApi> load_opencl_library_file(const std::string& file_name);

// Replaces the system's runtime for as long as it lives: load_opencl_library() then returns
// what `load` gives. For tests; one at a time, not nested.
class ScopedOpenClLoader {
 public:
  explicit ScopedOpenClLoader(std::function<Result<OpenClApi>()> load);
  ~ScopedOpenClLoader();
  ScopedOpenClLoader(const ScopedOpenClLoader&) = delete;
  ScopedOpenClLoader& operator=(const ScopedOpenClLoader&) = delete;
};

// Whether enumeration also admits CPU devices (an OpenCL CPU runtime such as PoCL) beside
// GPUs: off by default; the desktop's settings turn it on for machines without a GPU.
void set_opencl_cpu_devices_admitted(bool admitted);
bool opencl_cpu_devices_admitted();

}  // namespace orv::desktop
