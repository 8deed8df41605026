#pragma once
// A scripted OpenCL runtime: platforms and devices from a table, chosen calls failing, and a
// kernel whose launch leaves the result words the test asks for. It records what the miner
// asked of it, so tests can see uploads, launches and releases.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/gpu/opencl_api.h"

namespace orv::desktop::testing {

struct FakeDevice {
  std::optional<std::string> name;  // none: the query fails
  std::optional<std::string> vendor;
  std::optional<cl_uint> units;
  std::optional<cl_ulong> memory;
};

inline FakeDevice fake_device(std::string name, std::string vendor, cl_uint units,
                              cl_ulong memory) {
  return {std::move(name), std::move(vendor), units, memory};
}

struct FakePlatform {
  std::vector<FakeDevice> devices;
  cl_int count_status = CL_SUCCESS;  // of the device count query
};

struct FakeOpenCl {
  std::vector<FakePlatform> platforms;
  cl_int platform_count_status = CL_SUCCESS;
  cl_int device_list_status = CL_SUCCESS;
  // A set-up or dispatch call (by its label in the miner's texts) that fails with this status.
  std::map<std::string, cl_int> failing;
  // Create calls that answer no object and no failing status.
  std::vector<std::string> null_objects;
  std::optional<std::string> build_log = std::string("");  // none: the log query fails
  // The result words a launch leaves, from its start nonce and size; none leaves them as
  // the reset wrote them.
  std::function<std::optional<std::array<uint32_t, 2>>(uint32_t start, size_t count)> kernel;

  // What the miner did, in order: "write midstate", "arg 3", "launch 768", "read result", ...
  std::vector<std::string> calls;
  // Released objects, in release order: "context", "queue", "program", "kernel", "buffer 1", ...
  std::vector<std::string> released;
  // The device type enumeration asked for.
  cl_device_type asked_type = 0;
  std::array<uint8_t, 32> midstate{};
  std::array<uint8_t, 12> tail{};
  std::array<uint8_t, 32> target{};
  uint32_t start_argument = 0;
};

// The one fake of the process, reset to empty.
FakeOpenCl& reset_fake_opencl();
FakeOpenCl& fake_opencl();
// A runtime whose entry points are the fake's.
OpenClApi fake_opencl_api();

}  // namespace orv::desktop::testing
