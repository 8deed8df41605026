/*
 * Answers the OpenCL calls of the miner from a script in one process-wide record, and notes there
 * what was asked. A test resets the record, fills in platforms and failures, and passes on the
 * function table built at the end. Handles are made-up numbers that can be turned back into a
 * device or buffer index. The result words live beside the record: the reset write sets them, a
 * launch may replace them, and the read copies them out. No lock is taken, so calls and resets
 * must not overlap.
 */
#include "fake_opencl.h"

#include <algorithm>
#include <cstring>

namespace orv::desktop::testing {
namespace {

// A reset assigns over this object instead of replacing it, so a reference held by a fixture stays
// valid and sees the new state.
FakeOpenCl g_fake;
// The contents of the result buffer: the hit flag first, then the nonce.
std::array<uint32_t, 2> g_result{};
// Counts the buffers made since the last reset. The position gives a buffer both its handle and
// its name.
size_t g_buffers_made = 0;

// OpenCL handles are opaque pointers, so a number will do as long as nobody dereferences it.
template <typename Handle>
Handle handle(uintptr_t value) {
  return reinterpret_cast<Handle>(value);
}
uintptr_t raw(const void* h) { return reinterpret_cast<uintptr_t>(h); }

// Subtracting a base gives back the index: 0x52 is the third buffer, and 0x2003 the fourth device
// counted across all platforms.
constexpr uintptr_t kContext = 0x10, kQueue = 0x20, kProgram = 0x30, kKernel = 0x40,
                    kBufferBase = 0x50, kPlatformBase = 0x1000, kDeviceBase = 0x2000;
// Must follow the order in which the miner creates its buffers, since a buffer is known only by
// its position.
const char* const kBufferNames[] = {"midstate", "tail", "target", "result"};

// Callers test whether an entry exists, not its value, so a label scripted with CL_SUCCESS would
// still make a dispatch call return early.
std::optional<cl_int> failure(const std::string& label) {
  auto it = g_fake.failing.find(label);
  if (it == g_fake.failing.end()) return std::nullopt;
  return it->second;
}
// Kept apart from `failing`, so that a create call can report success and still hand out no
// object.
bool answers_null(const std::string& label) {
  return std::find(g_fake.null_objects.begin(), g_fake.null_objects.end(), label) !=
         g_fake.null_objects.end();
}

// Device handles count through all platforms in order. With platforms of 2 and 3 devices, flat
// index 3 passes the first two and becomes index 1 of the second platform. An index past the end
// gives null.
const FakeDevice* device_of(cl_device_id id) {
  size_t flat = raw(id) - kDeviceBase;
  for (const FakePlatform& platform : g_fake.platforms) {
    if (flat < platform.devices.size()) return &platform.devices[flat];
    flat -= platform.devices.size();
  }
  return nullptr;
}

// Serves callers that ask for the size first and fetch the value second. The size is set even when
// the buffer then proves too small, and in that case nothing is copied.
cl_int answer(const void* value, size_t value_size, size_t size, void* out, size_t* size_out) {
  if (size_out) *size_out = value_size;
  if (out) {
    if (size < value_size) return CL_INVALID_VALUE;
    std::memcpy(out, value, value_size);
  }
  return CL_SUCCESS;
}

// The count status stops every call, while the "(list)" label stops only a call that passes an
// array, so a test can let the count succeed and the list fail.
cl_int get_platform_ids(cl_uint entries, cl_platform_id* platforms, cl_uint* count) {
  if (g_fake.platform_count_status != CL_SUCCESS) return g_fake.platform_count_status;
  if (count) *count = static_cast<cl_uint>(g_fake.platforms.size());
  if (platforms) {
    if (auto status = failure("clGetPlatformIDs(list)")) return *status;
    for (cl_uint i = 0; i < entries && i < g_fake.platforms.size(); ++i) {
      platforms[i] = handle<cl_platform_id>(kPlatformBase + i);
    }
  }
  return CL_SUCCESS;
}

cl_int get_device_ids(cl_platform_id platform, cl_device_type type, cl_uint entries,
                      cl_device_id* devices, cl_uint* count) {
  g_fake.asked_type = type;
  size_t index = raw(platform) - kPlatformBase;
  // `at` throws for an index outside the scripted platforms.
  const FakePlatform& p = g_fake.platforms.at(index);
  if (p.count_status != CL_SUCCESS) return p.count_status;
  // OpenCL reports that no device matches as this error, not as a count of zero.
  if (p.devices.empty()) return CL_DEVICE_NOT_FOUND;
  if (count) *count = static_cast<cl_uint>(p.devices.size());
  if (devices) {
    if (g_fake.device_list_status != CL_SUCCESS) return g_fake.device_list_status;
    // Adds up the devices of the earlier platforms, so that the handles agree with the numbering
    // device_of undoes.
    size_t flat = 0;
    for (size_t i = 0; i < index; ++i) flat += g_fake.platforms[i].devices.size();
    for (cl_uint i = 0; i < entries && i < p.devices.size(); ++i) {
      devices[i] = handle<cl_device_id>(kDeviceBase + flat + i);
    }
  }
  return CL_SUCCESS;
}

cl_int get_device_info(cl_device_id id, cl_device_info what, size_t size, void* out,
                       size_t* size_out) {
  const FakeDevice* d = device_of(id);
  if (d == nullptr) return CL_INVALID_DEVICE;
  // The size includes the terminating zero, as OpenCL counts it for text. An empty optional makes
  // the query fail.
  auto text = [&](const std::optional<std::string>& value) {
    if (!value) return CL_INVALID_VALUE;
    return answer(value->c_str(), value->size() + 1, size, out, size_out);
  };
  switch (what) {
    case CL_DEVICE_NAME: return text(d->name);
    case CL_DEVICE_VENDOR: return text(d->vendor);
    case CL_DEVICE_MAX_COMPUTE_UNITS:
      if (!d->units) return CL_INVALID_VALUE;
      return answer(&*d->units, sizeof(cl_uint), size, out, size_out);
    case CL_DEVICE_GLOBAL_MEM_SIZE:
      if (!d->memory) return CL_INVALID_VALUE;
      return answer(&*d->memory, sizeof(cl_ulong), size, out, size_out);
    default: return CL_INVALID_VALUE;
  }
}

// Logs the call before looking at the script, so failed creates show up too. Status and object are
// decided separately: a label can give an error with an object, success with null, or both error
// and null.
template <typename Handle>
Handle made(const std::string& label, uintptr_t value, cl_int* status) {
  g_fake.calls.push_back(label);
  cl_int failed = failure(label).value_or(CL_SUCCESS);
  if (status) *status = failed;
  if (answers_null(label)) return nullptr;
  // A failing create may still hand out an object; the miner must release it.
  return handle<Handle>(value);
}

cl_context create_context(const cl_context_properties*, cl_uint, const cl_device_id*,
                          void(CL_CALLBACK*)(const char*, const void*, size_t, void*), void*,
                          cl_int* status) {
  return made<cl_context>("clCreateContext", kContext, status);
}
cl_command_queue create_command_queue(cl_context, cl_device_id, cl_command_queue_properties,
                                      cl_int* status) {
  return made<cl_command_queue>("clCreateCommandQueue", kQueue, status);
}
cl_program create_program_with_source(cl_context, cl_uint, const char**, const size_t*,
                                      cl_int* status) {
  return made<cl_program>("clCreateProgramWithSource", kProgram, status);
}
cl_int build_program(cl_program, cl_uint, const cl_device_id*, const char* options,
                     void(CL_CALLBACK*)(cl_program, void*), void*) {
  // `options` must not be null, because it is appended to a string.
  g_fake.calls.push_back(std::string("clBuildProgram ") + options);
  return failure("clBuildProgram").value_or(CL_SUCCESS);
}
cl_int get_program_build_info(cl_program, cl_device_id, cl_program_build_info, size_t size,
                              void* out, size_t* size_out) {
  // An empty log is a successful answer of one byte, the terminating zero, and so differs from a
  // log that cannot be read.
  if (!g_fake.build_log) return CL_INVALID_VALUE;
  return answer(g_fake.build_log->c_str(), g_fake.build_log->size() + 1, size, out, size_out);
}
cl_kernel create_kernel(cl_program, const char* name, cl_int* status) {
  // Leaves two entries in the log: the kernel's name here, then the create label from `made`.
  g_fake.calls.push_back(std::string("kernel ") + name);
  return made<cl_kernel>("clCreateKernel", kKernel, status);
}
// A failure can be scripted for one buffer, as "clCreateBuffer#3", or for all of them under the
// plain label, whose status is written last and wins. The counter moves on even when the create
// fails.
cl_mem create_buffer(cl_context, cl_mem_flags, size_t, void*, cl_int* status) {
  size_t index = g_buffers_made++;
  std::string label = "clCreateBuffer#" + std::to_string(index + 1);
  cl_mem buffer = made<cl_mem>(label, kBufferBase + index, status);
  if (auto plain = failure("clCreateBuffer"); plain && status) *status = *plain;
  return buffer;
}

// A handle below the base wraps to a huge index and is "unknown" as well.
std::string buffer_name(cl_mem buffer) {
  size_t index = raw(buffer) - kBufferBase;
  return index < 4 ? kBufferNames[index] : "unknown";
}

cl_int set_kernel_arg(cl_kernel, cl_uint index, size_t size, const void* value) {
  g_fake.calls.push_back("arg " + std::to_string(index));
  if (auto status = failure("clSetKernelArg")) return *status;
  // Argument 3 is the start nonce, the one argument whose value the scripted kernel needs.
  if (index == 3 && size == sizeof(cl_uint)) std::memcpy(&g_fake.start_argument, value, size);
  return CL_SUCCESS;
}
cl_int enqueue_write_buffer(cl_command_queue, cl_mem buffer, cl_bool, size_t, size_t size,
                            const void* data, cl_uint, const cl_event*, cl_event*) {
  std::string name = buffer_name(buffer);
  g_fake.calls.push_back("write " + name);
  // The log says "write result", but a failure of that write is scripted as "result-reset".
  std::string label = "clEnqueueWriteBuffer(" + (name == "result" ? "result-reset" : name) + ")";
  // Returning before the copies leaves the earlier contents in place, as if the upload never
  // arrived.
  if (auto status = failure(label)) return *status;
  auto* bytes = static_cast<const uint8_t*>(data);
  if (name == "midstate") std::copy(bytes, bytes + std::min(size, size_t{32}), g_fake.midstate.begin());
  if (name == "tail") std::copy(bytes, bytes + std::min(size, size_t{12}), g_fake.tail.begin());
  if (name == "target") std::copy(bytes, bytes + std::min(size, size_t{32}), g_fake.target.begin());
  if (name == "result") std::memcpy(g_result.data(), data, std::min(size, sizeof g_result));
  return CL_SUCCESS;
}
// The buffer argument is ignored: a read copies the result words whichever buffer is named.
cl_int enqueue_read_buffer(cl_command_queue, cl_mem, cl_bool, size_t, size_t size, void* out,
                           cl_uint, const cl_event*, cl_event*) {
  g_fake.calls.push_back("read result");
  if (auto status = failure("clEnqueueReadBuffer(result)")) return *status;
  std::memcpy(out, g_result.data(), std::min(size, sizeof g_result));
  return CL_SUCCESS;
}
cl_int enqueue_nd_range_kernel(cl_command_queue, cl_kernel, cl_uint, const size_t*,
                               const size_t* global, const size_t*, cl_uint, const cl_event*,
                               cl_event*) {
  g_fake.calls.push_back("launch " + std::to_string(*global));
  if (auto status = failure("clEnqueueNDRangeKernel")) return *status;
  // The kernel runs at once, inside the launch, with the start nonce last set through argument 3.
  // If it returns nothing, the words keep what the reset write put there.
  if (g_fake.kernel) {
    if (auto words = g_fake.kernel(g_fake.start_argument, *global)) g_result = *words;
  }
  return CL_SUCCESS;
}
cl_int finish(cl_command_queue) {
  g_fake.calls.push_back("finish");
  return failure("clFinish").value_or(CL_SUCCESS);
}
cl_int release_mem_object(cl_mem buffer) {
  // Numbered from 1 to match the create labels: handle 0x50 is logged as "buffer 1".
  g_fake.released.push_back("buffer " + std::to_string(raw(buffer) - kBufferBase + 1));
  return CL_SUCCESS;
}
cl_int release_kernel(cl_kernel) { g_fake.released.push_back("kernel"); return CL_SUCCESS; }
cl_int release_program(cl_program) { g_fake.released.push_back("program"); return CL_SUCCESS; }
cl_int release_command_queue(cl_command_queue) {
  g_fake.released.push_back("queue");
  return CL_SUCCESS;
}
cl_int release_context(cl_context) { g_fake.released.push_back("context"); return CL_SUCCESS; }

}  // namespace

// The buffer counter has to go back to zero with the record, or the next miner's first buffer
// would get index 4 and the name "unknown". A miner destroyed after a reset logs its releases in
// the new record.
FakeOpenCl& reset_fake_opencl() {
  g_fake = FakeOpenCl{};
  g_result = {};
  g_buffers_made = 0;
  return g_fake;
}

FakeOpenCl& fake_opencl() { return g_fake; }

// Each call makes a new runtime object, but they all work on the same record.
OpenClApi fake_opencl_api() {
  auto runtime = std::make_shared<OpenClRuntime>();
  OpenClFunctions& fn = runtime->fn;
  fn.get_platform_ids = get_platform_ids;
  fn.get_device_ids = get_device_ids;
  fn.get_device_info = get_device_info;
  fn.create_context = create_context;
  fn.create_command_queue = create_command_queue;
  fn.create_program_with_source = create_program_with_source;
  fn.build_program = build_program;
  fn.get_program_build_info = get_program_build_info;
  fn.create_kernel = create_kernel;
  fn.create_buffer = create_buffer;
  fn.set_kernel_arg = set_kernel_arg;
  fn.enqueue_write_buffer = enqueue_write_buffer;
  fn.enqueue_read_buffer = enqueue_read_buffer;
  fn.enqueue_nd_range_kernel = enqueue_nd_range_kernel;
  fn.finish = finish;
  fn.release_mem_object = release_mem_object;
  fn.release_kernel = release_kernel;
  fn.release_program = release_program;
  fn.release_command_queue = release_command_queue;
  fn.release_context = release_context;
  return runtime;
}

}  // namespace orv::desktop::testing
