/*
 * Scans nonce ranges on an OpenCL device through functions bound at run time, so the program
 * starts without the library. Set-up runs from loading through enumeration and choice by label to
 * `init_opencl_miner`, which gives the `GpuMiner` its context, queue, kernel and buffers along
 * with their release callbacks. `dispatch_opencl_scan` then uploads what changed, launches, waits
 * and reads two result words. It alters the miner's caches without a lock, so a miner belongs to
 * one thread at a time; the loader override and the CPU switch are shared by the process.
 */
#include "desktop/gpu/gpu_miner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <atomic>
#include <type_traits>
#include <utility>

#include "mining/header_hasher.h"
#include "platform/shared_library.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

// ---- Loading ----

std::mutex& loader_mutex() {
  // Being local to the function, it is built on first use and does not depend on the order in
  // which globals are initialized.
  static std::mutex mutex;
  return mutex;
}
std::function<Result<OpenClApi>()>& installed_loader() {
  static std::function<Result<OpenClApi>()> loader;
  return loader;
}
std::atomic<bool>& cpu_devices_admitted() {
  static std::atomic<bool> admitted{false};
  return admitted;
}

Error cl_failure(std::string_view call, cl_int status) {
  return Error(fmt::format("{} failed with OpenCL error {}", call, status));
}

// ---- Enumeration ----

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so multi-byte UTF-8 characters survive and the length
    // does not change.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A text query: the size first, then the value; NUL bytes at the end cut, invalid UTF-8
// replaced, white space trimmed. None when either call fails.
std::optional<std::string> device_text(const OpenClFunctions& fn, cl_device_id device,
                                       cl_device_info what) {
  // A reported size of 0 gives an empty text, not none, so the caller's fallback does not apply to
  // it.
  size_t size = 0;
  if (fn.get_device_info(device, what, 0, nullptr, &size) != CL_SUCCESS) return std::nullopt;
  std::string bytes(size, '\0');
  if (size > 0 && fn.get_device_info(device, what, size, bytes.data(), nullptr) != CL_SUCCESS) {
    return std::nullopt;
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  // The copy is made within the same expression, while the converted text that the trimmed view
  // points into still exists.
  return std::string(trim_white_space(to_utf8_lossy(bytes)));
}

// `T` has to be the type OpenCL defines for the query, since its size is passed as the room for
// the answer.
template <typename T>
std::optional<T> device_number(const OpenClFunctions& fn, cl_device_id device,
                               cl_device_info what) {
  T value{};
  if (fn.get_device_info(device, what, sizeof value, &value, nullptr) != CL_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// A device before ranking: `base_label` lacks the "GPU #n" part, which is known only after the
// sort.
struct ListedDevice {
  u128 score = 0;
  std::string base_label;
  cl_device_id id = nullptr;
};

// Failed queries fall back to defaults, so a device that answers none of them is still listed, as
// "OpenCL GPU (1 CU, 0.0 GB)".
ListedDevice describe_device(const OpenClFunctions& fn, cl_device_id device) {
  std::string name = device_text(fn, device, CL_DEVICE_NAME).value_or("OpenCL GPU");
  std::string vendor = device_text(fn, device, CL_DEVICE_VENDOR).value_or("");
  cl_uint units = device_number<cl_uint>(fn, device, CL_DEVICE_MAX_COMPUTE_UNITS).value_or(1);
  if (units == 0) units = 1;
  cl_ulong memory = device_number<cl_ulong>(fn, device, CL_DEVICE_GLOBAL_MEM_SIZE).value_or(0);

  // Compute units lead and memory counts in steps of 16 MiB: 32 units with 8 GiB score 3,200,000 +
  // 512 = 3,200,512. Widening to `u128` first keeps the product from overflowing 32 bits.
  u128 score = u128{units} * 100'000 + memory / 16'777'216;
  std::string lower_vendor = ascii_lower(vendor);
  std::string lower_name = ascii_lower(name);
  if (contains(lower_vendor, "nvidia") || contains(lower_name, "nvidia") ||
      contains(lower_name, "rtx") || contains(lower_name, "gtx")) {
    // The two bonuses rank by vendor before size: the smaller one, 10^9, equals 10,000 compute
    // units. Below that size NVIDIA devices come first, then AMD, then the rest.
    score += 10'000'000'000ULL;
  }
  if (contains(lower_vendor, "advanced micro devices") || contains(lower_vendor, "amd") ||
      contains(lower_name, "radeon")) {
    score += 1'000'000'000ULL;
  }
  // Divided by 2^30, so a card with 8,589,934,592 bytes shows as "8.0 GB".
  double gib = static_cast<double>(memory) / 1'073'741'824.0;
  std::string base = vendor.empty()
                         ? fmt::format("{} ({} CU, {:.1f} GB)", name, units, gib)
                         : fmt::format("{} ({}, {} CU, {:.1f} GB)", name, vendor, units, gib);
  return {score, std::move(base), device};
}

// ---- Labels ----

// The length of the Unicode white-space character at the start of `text`, 0 for none.
size_t white_space_length(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return is_unicode_white_space(b0) ? 1 : 0;
  // The lead byte gives the length. A continuation byte (0x80 to 0xBF) gets 1 and is rejected on
  // the next line, so the middle of a character does not count as white space.
  size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // The length check comes before the substring is judged and decoded, so a character cut off at
  // the end of the text gives 0 and is not read past its end.
  if (length == 1 || text.size() < length || !is_valid_utf8(text.substr(0, length))) return 0;
  // Keeps the payload bits of the lead byte; the loop adds six more per following byte. For C2 A0
  // that is 2, then 2 * 64 + 0x20 = 0xA0, the no-break space.
  char32_t c = length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
  return is_unicode_white_space(c) ? length : 0;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t ws = white_space_length(text.substr(i)); ws > 0) {
      // A space is only noted here and written before the next other character, so leading and
      // trailing runs vanish: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      i += ws;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // Copying single bytes keeps longer characters whole, because their remaining bytes are not
    // taken for white space.
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Compares the whole text, so the caller has to trim it first.
bool is_all_keyword(std::string_view trimmed) { return ascii_lower(trimmed) == "all"; }

// ---- Set-up ----

template <typename Object>
Status check_created(std::string_view call, Object object, cl_int status) {
  // The status is looked at before the handle, so the driver's own error number is reported when
  // there is one.
  if (status != CL_SUCCESS) return cl_failure(call, status);
  if (object == nullptr) return Error(fmt::format("{} returned null", call));
  return ok_status();
}

// Serves an error message that is already being built, so it does not fail itself: a query that
// goes wrong yields the placeholder text.
std::string program_build_log(const OpenClFunctions& fn, cl_program program,
                              cl_device_id device) {
  constexpr const char* kNoLog = "<no OpenCL build log>";
  size_t size = 0;
  if (fn.get_program_build_info(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) !=
      CL_SUCCESS) {
    return kNoLog;
  }
  std::string log(size, '\0');
  if (size > 0 && fn.get_program_build_info(program, device, CL_PROGRAM_BUILD_LOG, size,
                                            log.data(), nullptr) != CL_SUCCESS) {
    return kNoLog;
  }
  while (!log.empty() && log.back() == '\0') log.pop_back();
  return to_utf8_lossy(log);
}

// A nonce is one 32-bit word, so valid starts lie below 2^32.
constexpr uint64_t kNonceSpace = uint64_t{1} << 32;

}  // namespace

// ---- Loading ----

Result<OpenClApi> load_opencl_library_file(const std::string& file_name) {
  std::shared_ptr<void> library = platform::open_shared_library(file_name);
  if (!library) return Error(kOpenClMissingText);
  auto runtime = std::make_shared<OpenClRuntime>();
  // The runtime keeps the library handle beside the addresses taken from it, so they stay usable
  // for as long as someone holds the `OpenClApi`.
  runtime->library = library;
  OpenClFunctions& fn = runtime->fn;
  const char* missing = nullptr;
  // After the first missing symbol the remaining calls do nothing, so the error names the first
  // one in the order below.
  auto bind = [&](auto& slot, const char* name) {
    if (missing != nullptr) return;
    void* address = platform::shared_library_symbol(library, name);
    if (address == nullptr) {
      missing = name;
      return;
    }
    // The cast takes its type from the slot, so the signature declared in `OpenClFunctions` has to
    // match the library's function exactly.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
  };
  bind(fn.get_platform_ids, "clGetPlatformIDs");
  bind(fn.get_device_ids, "clGetDeviceIDs");
  bind(fn.get_device_info, "clGetDeviceInfo");
  bind(fn.create_context, "clCreateContext");
  bind(fn.create_command_queue, "clCreateCommandQueue");
  bind(fn.create_program_with_source, "clCreateProgramWithSource");
  bind(fn.build_program, "clBuildProgram");
  bind(fn.get_program_build_info, "clGetProgramBuildInfo");
  bind(fn.create_kernel, "clCreateKernel");
  bind(fn.create_buffer, "clCreateBuffer");
  bind(fn.set_kernel_arg, "clSetKernelArg");
  bind(fn.enqueue_write_buffer, "clEnqueueWriteBuffer");
  bind(fn.enqueue_read_buffer, "clEnqueueReadBuffer");
  bind(fn.enqueue_nd_range_kernel, "clEnqueueNDRangeKernel");
  bind(fn.finish, "clFinish");
  bind(fn.release_mem_object, "clReleaseMemObject");
  bind(fn.release_kernel, "clReleaseKernel");
  bind(fn.release_program, "clReleaseProgram");
  bind(fn.release_command_queue, "clReleaseCommandQueue");
  bind(fn.release_context, "clReleaseContext");
  if (missing != nullptr) return Error(fmt::format("OpenCL function not found: {}", missing));
  return OpenClApi(std::move(runtime));
}

// Replaces the loader for the whole process, not just for the calling thread.
ScopedOpenClLoader::ScopedOpenClLoader(std::function<Result<OpenClApi>()> load) {
  std::lock_guard lock(loader_mutex());
  installed_loader() = std::move(load);
}

ScopedOpenClLoader::~ScopedOpenClLoader() {
  std::lock_guard lock(loader_mutex());
  // Clears the override instead of bringing back an earlier one: when two of these overlap, the
  // end of either returns loading to the library file.
  installed_loader() = nullptr;
}

void set_opencl_cpu_devices_admitted(bool admitted) { cpu_devices_admitted().store(admitted); }
bool opencl_cpu_devices_admitted() { return cpu_devices_admitted().load(); }

Result<OpenClApi> load_opencl_library() {
  std::function<Result<OpenClApi>()> loader;
  {
    std::lock_guard lock(loader_mutex());
    // Copied under the lock and called after its release, so a slow loader does not block others,
    // and one that installs a loader itself does not deadlock on the mutex.
    loader = installed_loader();
  }
  if (loader) return loader();
  return load_opencl_library_file(kOpenClLibraryFile);
}

// ---- Enumeration ----

Result<std::vector<OpenClDevice>> enumerate_opencl_devices(const OpenClApi& api) {
  const OpenClFunctions& fn = api->fn;
  // The usual OpenCL pair of calls: the first asks for the count, the second fills a list of that
  // size.
  cl_uint platform_count = 0;
  if (cl_int status = fn.get_platform_ids(0, nullptr, &platform_count); status != CL_SUCCESS) {
    return cl_failure("clGetPlatformIDs(count)", status);
  }
  if (platform_count == 0) return Error("No OpenCL platforms found");
  std::vector<cl_platform_id> platforms(platform_count);
  if (cl_int status = fn.get_platform_ids(platform_count, platforms.data(), nullptr);
      status != CL_SUCCESS) {
    return cl_failure("clGetPlatformIDs(list)", status);
  }

  cl_device_type wanted = CL_DEVICE_TYPE_GPU;
  // The types are bit flags, so CPU devices join the GPUs instead of replacing them. The switch is
  // read on each enumeration, and changing it can shift the numbers in the labels.
  if (opencl_cpu_devices_admitted()) wanted |= CL_DEVICE_TYPE_CPU;
  std::vector<ListedDevice> listed;
  for (cl_platform_id platform : platforms) {
    cl_uint device_count = 0;
    // A platform without such devices (or one that cannot say) is skipped.
    if (fn.get_device_ids(platform, wanted, 0, nullptr, &device_count) != CL_SUCCESS ||
        device_count == 0) {
      continue;
    }
    std::vector<cl_device_id> devices(device_count);
    // Unlike a failed count, which skips the platform, a failed list after a good count ends the
    // whole enumeration.
    if (cl_int status = fn.get_device_ids(platform, wanted, device_count, devices.data(), nullptr);
        status != CL_SUCCESS) {
      return cl_failure("clGetDeviceIDs(list)", status);
    }
    for (cl_device_id device : devices) listed.push_back(describe_device(fn, device));
  }
  // Success therefore implies at least one device, which `init_opencl_miner` relies on when it
  // indexes the list.
  if (listed.empty()) return Error("No OpenCL GPU device found");

  // Highest score first, then by label. Devices equal in both keep the order in which the driver
  // listed them, so their numbers do not depend on the sort.
  std::stable_sort(listed.begin(), listed.end(), [](const ListedDevice& a, const ListedDevice& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.base_label < b.base_label;
  });
  std::vector<OpenClDevice> out;
  out.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    // The rank becomes part of the label, for example "GPU #1 (fastest): Name (Vendor, 32 CU, 8.0
    // GB)". `normalize_gpu_label` takes this part off again, so a change of format has to be made
    // in both places.
    out.push_back({listed[i].score,
                   fmt::format("GPU #{}{}: {}", i + 1, i == 0 ? " (fastest)" : "",
                               listed[i].base_label),
                   listed[i].id});
  }
  return out;
}

// Returns the labels in rank order; each can be passed back to `init_opencl_miner` as the
// selector.
Result<std::vector<std::string>> list_opencl_gpus() {
  ORV_ASSIGN_OR_RETURN(OpenClApi api, load_opencl_library());
  ORV_ASSIGN_OR_RETURN(std::vector<OpenClDevice> devices, enumerate_opencl_devices(api));
  std::vector<std::string> labels;
  labels.reserve(devices.size());
  for (OpenClDevice& device : devices) labels.push_back(std::move(device.label));
  return labels;
}

// ---- Device choice ----

std::string normalize_gpu_label(std::string_view label) {
  std::string text = ascii_lower(label);
  // Cuts through the first colon, which ends the rank: "GPU #2: Foo (8 CU, 4.0 GB)" becomes "foo
  // (8 cu, 4.0 gb)". A saved label thus still matches after the device has moved to another rank.
  if (size_t colon = text.find(':'); colon != std::string::npos) text.erase(0, colon + 1);
  constexpr std::string_view kFastest = "(fastest)";
  // The marker can remain when the text has no colon before it. The search resumes at the place of
  // the cut, and the text shrinks each round, so the loop ends.
  for (size_t at = text.find(kFastest); at != std::string::npos; at = text.find(kFastest, at)) {
    text.erase(at, kFastest.size());
  }
  return collapse_white_space(text);
}

// The passes go from strict to loose, each over the whole list, so a loose match on an early
// device cannot win over an exact one further down. Within a pass the better rank wins. With no
// match, and also for an empty list, the answer is 0, so the caller has to make sure there is a
// device.
size_t choose_opencl_device(const std::vector<OpenClDevice>& devices, std::string_view selector) {
  std::string_view trimmed = trim_white_space(selector);
  if (trimmed.empty() || is_all_keyword(trimmed)) return 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].label == trimmed) return i;
  }
  std::string normalized_selector = normalize_gpu_label(trimmed);
  for (size_t i = 0; i < devices.size(); ++i) {
    if (normalize_gpu_label(devices[i].label) == normalized_selector) return i;
  }
  std::string lower_selector = ascii_lower(trimmed);
  for (size_t i = 0; i < devices.size(); ++i) {
    // Containment is tried both ways: a short selector such as "rtx" is found within a label, and
    // a longer text is accepted when it contains the device's normalized label.
    if (contains(ascii_lower(devices[i].label), lower_selector) ||
        contains(lower_selector, normalize_gpu_label(devices[i].label))) {
      return i;
    }
  }
  return 0;
}

// ---- The miner ----

GpuMiner::GpuMiner(OpenClApi api) : api_(std::move(api)) {}

// Goes through the assignment, whose `release_all` finds an empty list on a new object.
GpuMiner::GpuMiner(GpuMiner&& other) noexcept { *this = std::move(other); }

GpuMiner& GpuMiner::operator=(GpuMiner&& other) noexcept {
  if (this == &other) return *this;
  // Has to come before `api_` is replaced: the callbacks call functions in the runtime that the
  // old `api_` keeps alive.
  release_all();
  api_ = std::move(other.api_);
  label_ = std::move(other.label_);
  context_ = std::exchange(other.context_, nullptr);
  queue_ = std::exchange(other.queue_, nullptr);
  program_ = std::exchange(other.program_, nullptr);
  kernel_ = std::exchange(other.kernel_, nullptr);
  midstate_buffer_ = std::exchange(other.midstate_buffer_, nullptr);
  tail_buffer_ = std::exchange(other.tail_buffer_, nullptr);
  target_buffer_ = std::exchange(other.target_buffer_, nullptr);
  result_buffer_ = std::exchange(other.result_buffer_, nullptr);
  result_words_ = other.result_words_;
  // The cache flags describe what the buffers hold, so they move together with them, and the
  // source is left with nothing marked as uploaded.
  header_cached_ = std::exchange(other.header_cached_, false);
  cached_header_ = other.cached_header_;
  target_cached_ = std::exchange(other.target_cached_, false);
  cached_target_ = other.cached_target_;
  arguments_bound_ = std::exchange(other.arguments_bound_, false);
  // The callbacks hold raw handles and a reference into the runtime, not a pointer to the miner,
  // so they stay valid in the new object.
  release_list_ = std::move(other.release_list_);
  // A moved-from container may still hold elements; clearing it keeps the source's destructor from
  // releasing the same handles a second time.
  other.release_list_.clear();
  return *this;
}

// The body runs before the members are destroyed, so `api_` still holds the library during the
// releases.
GpuMiner::~GpuMiner() { release_all(); }

// Last made, first released: the buffers, then kernel, program, queue and finally the context they
// were made in.
void GpuMiner::release_all() {
  while (!release_list_.empty()) {
    release_list_.back()();
    release_list_.pop_back();
  }
}

Result<GpuMiner> init_opencl_miner(std::string_view selector) {
  ORV_ASSIGN_OR_RETURN(OpenClApi api, load_opencl_library());
  ORV_ASSIGN_OR_RETURN(std::vector<OpenClDevice> devices, enumerate_opencl_devices(api));
  const OpenClDevice& device = devices[choose_opencl_device(devices, selector)];
  // Refers into the runtime that the miner's `api_` shares, so the callbacks below can keep this
  // reference after the function returns and the miner is moved.
  const OpenClFunctions& fn = api->fn;
  // Whatever fails below, the miner's destructor releases what was made so far.
  GpuMiner miner(api);
  miner.label_ = device.label;
  cl_device_id id = device.id;
  cl_int status = CL_SUCCESS;

  miner.context_ = fn.create_context(nullptr, 1, &id, nullptr, nullptr, &status);
  // The release is registered before the result is checked, so a handle returned together with an
  // error status is released too. The creations below follow the same order.
  if (cl_context made = miner.context_) {
    miner.release_list_.push_back([&fn, made] { fn.release_context(made); });
  }
  ORV_TRY(check_created("clCreateContext", miner.context_, status));

  // Properties of 0 make an in-order queue, so the writes, the launch and the read of a scan run
  // in the order they are enqueued.
  miner.queue_ = fn.create_command_queue(miner.context_, id, 0, &status);
  if (cl_command_queue made = miner.queue_) {
    miner.release_list_.push_back([&fn, made] { fn.release_command_queue(made); });
  }
  ORV_TRY(check_created("clCreateCommandQueue", miner.queue_, status));

  // The length is passed along, so the kernel source needs no NUL at its end.
  std::string_view source = opencl_kernel_source();
  const char* text = source.data();
  size_t length = source.size();
  miner.program_ = fn.create_program_with_source(miner.context_, 1, &text, &length, &status);
  if (cl_program made = miner.program_) {
    miner.release_list_.push_back([&fn, made] { fn.release_program(made); });
  }
  ORV_TRY(check_created("clCreateProgramWithSource", miner.program_, status));

  // Without a callback the call returns when the build is over, so its status is final and the log
  // can be read right away, while the miner still holds the program.
  status = fn.build_program(miner.program_, 1, &id, kOpenClBuildOptions, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    return Error(fmt::format("OpenCL kernel build failed ({}): {}", status,
                             program_build_log(fn, miner.program_, id)));
  }

  miner.kernel_ = fn.create_kernel(miner.program_, kOpenClKernelName, &status);
  if (cl_kernel made = miner.kernel_) {
    miner.release_list_.push_back([&fn, made] { fn.release_kernel(made); });
  }
  ORV_TRY(check_created("clCreateKernel", miner.kernel_, status));

  // Pairs a miner member with its buffer's shape so that one loop can make all four. The sizes
  // have to match what `dispatch_opencl_scan` transfers: eight midstate words, 12 header bytes,
  // the target and two result words.
  struct BufferShape {
    cl_mem GpuMiner::*slot;
    cl_mem_flags flags;
    size_t size;
  };
  for (const BufferShape& shape : {BufferShape{&GpuMiner::midstate_buffer_, CL_MEM_READ_ONLY, 32},
                                 BufferShape{&GpuMiner::tail_buffer_, CL_MEM_READ_ONLY, 12},
                                 BufferShape{&GpuMiner::target_buffer_, CL_MEM_READ_ONLY, 32},
                                 BufferShape{&GpuMiner::result_buffer_, CL_MEM_READ_WRITE, 8}}) {
    cl_mem& slot = miner.*shape.slot;
    slot = fn.create_buffer(miner.context_, shape.flags, shape.size, nullptr, &status);
    if (cl_mem made = slot) {
      miner.release_list_.push_back([&fn, made] { fn.release_mem_object(made); });
    }
    ORV_TRY(check_created("clCreateBuffer", slot, status));
  }
  return miner;
}

uint64_t opencl_scan_count(uint64_t start, uint64_t requested) {
  // Starting at 4,294,967,000 with 1000 requested, 296 nonces are left and the count is cut to
  // 256. The next call finds 40 left and keeps them, being below 256, so the space is covered to
  // its end. From 2^32 on the result is 0.
  uint64_t left = start < kNonceSpace ? kNonceSpace - start : 0;
  uint64_t count = std::min(requested, left);
  return count >= 256 ? count - count % 256 : count;
}

Result<ScanOutcome> dispatch_opencl_scan(GpuMiner& miner, const chain::BlockHeaderBytes& header,
                                         const chain::TargetBytes& target, uint64_t start,
                                         uint64_t count) {
  // The count may shrink here, so a caller advances by `covered` in the outcome, not by what it
  // asked for. A count of 0 succeeds without touching the device.
  count = opencl_scan_count(start, count);
  if (count == 0) return ScanOutcome{};
  const OpenClFunctions& fn = miner.api_->fn;
  // The writes block (`CL_TRUE`), so local data such as the midstate may go out of scope as soon
  // as the call returns.
  auto write = [&](std::string_view call, cl_mem buffer, size_t size, const void* data) -> Status {
    cl_int status =
        fn.enqueue_write_buffer(miner.queue_, buffer, CL_TRUE, 0, size, data, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) return cl_failure(call, status);
    return ok_status();
  };

  if (!miner.header_cached_ ||
      std::memcmp(miner.cached_header_.data(), header.data(), miner.cached_header_.size()) != 0) {
    // The kernel reads the midstate as uint words in the device's (the host's) byte order.
    std::array<uint32_t, 8> midstate = mining::HeaderHasher(header).midstate();
    // Cleared before the two writes and set again after both: if the second fails, the buffers
    // belong to different headers, and the next call has to upload them again even for the old
    // header.
    miner.header_cached_ = false;
    ORV_TRY(write("clEnqueueWriteBuffer(midstate)", miner.midstate_buffer_, sizeof midstate,
                  midstate.data()));
    // The midstate stands for the first 64 bytes, so the tail starts at offset 64.
    ORV_TRY(write("clEnqueueWriteBuffer(tail)", miner.tail_buffer_, 12, header.data() + 64));
    std::memcpy(miner.cached_header_.data(), header.data(), miner.cached_header_.size());
    miner.header_cached_ = true;
    miner.arguments_bound_ = false;
  }
  if (!miner.target_cached_ || miner.cached_target_ != target) {
    // The same order as for the header: a failed write leaves the target marked as not uploaded.
    miner.target_cached_ = false;
    ORV_TRY(write("clEnqueueWriteBuffer(target)", miner.target_buffer_, target.size(),
                  target.data()));
    miner.cached_target_ = target;
    miner.target_cached_ = true;
    miner.arguments_bound_ = false;
  }
  const std::array<uint32_t, 2> zero{};
  // Done for every launch, because the flag word of an earlier hit would otherwise still be there
  // when this launch finds nothing.
  ORV_TRY(write("clEnqueueWriteBuffer(result-reset)", miner.result_buffer_, sizeof zero,
                zero.data()));

  auto set_arg = [&](cl_uint index, size_t size, const void* value) -> Status {
    cl_int status = fn.set_kernel_arg(miner.kernel_, index, size, value);
    if (status != CL_SUCCESS) return cl_failure("clSetKernelArg", status);
    return ok_status();
  };
  // A kernel keeps its arguments between launches, so the buffers are bound again only after an
  // upload. Index 3, the start nonce, differs from launch to launch and is set separately below.
  if (!miner.arguments_bound_) {
    ORV_TRY(set_arg(0, sizeof(cl_mem), &miner.midstate_buffer_));
    ORV_TRY(set_arg(1, sizeof(cl_mem), &miner.tail_buffer_));
    ORV_TRY(set_arg(2, sizeof(cl_mem), &miner.target_buffer_));
    ORV_TRY(set_arg(4, sizeof(cl_mem), &miner.result_buffer_));
    miner.arguments_bound_ = true;
  }
  // Fits 32 bits, because a count above 0 implies a start below 2^32.
  cl_uint start_word = static_cast<cl_uint>(start);
  ORV_TRY(set_arg(3, sizeof start_word, &start_word));

  // One work item per nonce. The ids count from 0, as no offset is given, and the start travels as
  // an argument; the group size is left to the driver.
  size_t global = static_cast<size_t>(count);
  if (cl_int status = fn.enqueue_nd_range_kernel(miner.queue_, miner.kernel_, 1, nullptr, &global,
                                                 nullptr, 0, nullptr, nullptr);
      status != CL_SUCCESS) {
    return cl_failure("clEnqueueNDRangeKernel", status);
  }
  if (cl_int status = fn.finish(miner.queue_); status != CL_SUCCESS) {
    return cl_failure("clFinish", status);
  }
  if (cl_int status = fn.enqueue_read_buffer(miner.queue_, miner.result_buffer_, CL_TRUE, 0,
                                             sizeof miner.result_words_,
                                             miner.result_words_.data(), 0, nullptr, nullptr);
      status != CL_SUCCESS) {
    return cl_failure("clEnqueueReadBuffer(result)", status);
  }

  ScanOutcome outcome;
  // The full range counts as covered with or without a hit, and the outcome has room for one nonce
  // per launch.
  outcome.covered = count;
  // Widened to 64 bits so that the range check does not wrap at the top: a start of 4,294,966,784
  // with a count of 512 ends at exactly 2^32.
  uint64_t found = miner.result_words_[1];
  // A stale or stray word is not trusted: the nonce must lie in this launch's range.
  if (miner.result_words_[0] != 0 && found >= start && found < start + count) {
    outcome.nonce = static_cast<uint32_t>(found);
  }
  return outcome;
}

}  // namespace orv::desktop
