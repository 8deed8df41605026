#pragma once
// The OpenCL GPU engine: device listing with a speed score and a display label, the choice
// of a device for a selector text, and the nonce scan "scan_orv_fullsha" that the GPU
// hashing threads dispatch one batch at a time. The device computes the full double
// SHA-256 of each header from the host's midstate and compares it with the target itself;
// the host gets at most one candidate nonce per batch and must recheck it on the CPU.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/difficulty.h"
#include "desktop/gpu/opencl_api.h"
#include "records/hashing.h"
#include "util/result.h"

namespace orv::desktop {

struct OpenClDevice {
  unsigned __int128 score = 0;
  std::string label;
  cl_device_id id = nullptr;
};

// The system's OpenCL runtime (or the test loader's), with its twenty entry points.
Result<OpenClApi> load_opencl_library();
// The runtime's GPU devices (CPU devices too when admitted), best first, labelled
// "GPU #n: ..." with " (fastest)" after the first number.
Result<std::vector<OpenClDevice>> enumerate_opencl_devices(const OpenClApi& api);
// Loads the runtime, enumerates and keeps the labels.
Result<std::vector<std::string>> list_opencl_gpus();

// Lower-cased, without the "GPU #n:" numbering and the "(fastest)" marker, white space
// runs joined to one space: a saved label still names its card after the list changed.
std::string normalize_gpu_label(std::string_view label);
// The position in `devices` that `selector` chooses (the first, the fastest, when it names
// none). `devices` is not empty.
size_t choose_opencl_device(const std::vector<OpenClDevice>& devices, std::string_view selector);

// What one dispatch did: a nonce whose hash the device found at or below the target, and
// how many nonces the launch covered.
struct ScanOutcome {
  std::optional<uint32_t> nonce;
  uint64_t covered = 0;
};

// Nonces one dispatch covers for a start below 2^32 and a requested count: no further
// than nonce 0xFFFFFFFF, and from 256 up a multiple of 256.
uint64_t opencl_scan_count(uint64_t start, uint64_t requested);

// One device's context, queue, kernel and buffers, owned by one GPU hashing thread.
// Dropping it releases its OpenCL objects, last created first, then the runtime.
class GpuMiner {
 public:
  GpuMiner(GpuMiner&& other) noexcept;
  GpuMiner& operator=(GpuMiner&& other) noexcept;
  GpuMiner(const GpuMiner&) = delete;
  GpuMiner& operator=(const GpuMiner&) = delete;
  ~GpuMiner();

  const std::string& device_label() const { return label_; }

 private:
  friend Result<GpuMiner> init_opencl_miner(std::string_view selector);
  friend Result<ScanOutcome> dispatch_opencl_scan(GpuMiner& miner,
                                                  const chain::BlockHeaderBytes& header,
                                                  const chain::TargetBytes& target,
                                                  uint64_t start, uint64_t count);
  explicit GpuMiner(OpenClApi api);
  void release_all();

  OpenClApi api_;
  std::string label_;
  cl_context context_ = nullptr;
  cl_command_queue queue_ = nullptr;
  cl_program program_ = nullptr;
  cl_kernel kernel_ = nullptr;
  cl_mem midstate_buffer_ = nullptr;
  cl_mem tail_buffer_ = nullptr;
  cl_mem target_buffer_ = nullptr;
  cl_mem result_buffer_ = nullptr;
  std::array<uint32_t, 2> result_words_{};
  bool header_cached_ = false;
  std::array<uint8_t, 76> cached_header_{};
  bool target_cached_ = false;
  chain::TargetBytes cached_target_{};
  bool arguments_bound_ = false;
  // Every object made for this miner with the call that releases it, in creation order.
  std::vector<std::function<void()>> release_list_;
};

// Chooses the device for `selector` and sets up its kernel and buffers; on a failure the
// objects made so far are released and the error is returned.
Result<GpuMiner> init_opencl_miner(std::string_view selector);

// Scans `count` nonces (cut by opencl_scan_count) of `header` from `start` (below 2^32)
// against the big-endian `target`. The header's first 76 bytes and the target are uploaded
// only when they changed since the last call.
Result<ScanOutcome> dispatch_opencl_scan(GpuMiner& miner, const chain::BlockHeaderBytes& header,
                                         const chain::TargetBytes& target, uint64_t start,
                                         uint64_t count);

// The kernel's OpenCL C text and the options it is built with.
std::string_view opencl_kernel_source();
inline constexpr const char* kOpenClBuildOptions = "-cl-std=CL1.2";
inline constexpr const char* kOpenClKernelName = "scan_orv_fullsha";

}  // namespace orv::desktop
