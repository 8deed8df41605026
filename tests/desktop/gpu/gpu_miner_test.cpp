// The OpenCL engine against the scripted runtime: listing, choice, set-up, dispatch.

#include "desktop/gpu/gpu_miner.h"

#include <gtest/gtest.h>

#include <cstring>

#include "desktop/gpu/gpu_batch_tuner.h"
#include "fake_opencl.h"
#include "mining/header_hasher.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using testing::fake_device;
using testing::fake_opencl;
using testing::FakeOpenCl;
using testing::FakePlatform;
using testing::reset_fake_opencl;

// 64 bits wide, so that products such as 24 * kGiB do not overflow.
constexpr cl_ulong kGiB = cl_ulong{1} << 30;

// Puts the scripted runtime in place of the system's OpenCL for each test and starts it from an
// empty script. A test lists its platforms in `fake_` before it enumerates devices or sets up a
// miner.
class GpuMinerTest : public ::testing::Test {
 protected:
  GpuMinerTest() : fake_(reset_fake_opencl()), loader_([] { return Result<OpenClApi>(testing::fake_opencl_api()); }) {}
  // The switch for CPU devices is not part of the fixture and would outlive it, so it is put back
  // for the tests that follow.
  ~GpuMinerTest() override { set_opencl_cpu_devices_admitted(false); }

  // A failed listing is reported here and comes back as an empty list, so a caller that indexes
  // into the result relies on the listing having worked.
  std::vector<std::string> labels() {
    Result<std::vector<std::string>> listed = list_opencl_gpus();
    EXPECT_TRUE(listed.ok()) << listed.error().full_text();
    return listed.ok() ? *listed : std::vector<std::string>{};
  }
  // A listing that works gives the word "listed", so an unexpected success shows up as a plain
  // mismatch of texts.
  std::string list_error() {
    Result<std::vector<std::string>> listed = list_opencl_gpus();
    return listed.ok() ? "listed" : listed.error().full_text();
  }
  // Replaces the scripted platforms and empties the call log after set-up, so that a test sees
  // only the calls of its own dispatches. Failures meant for a dispatch have to be scripted after
  // this, or they could already stop the set-up.
  GpuMiner one_device_miner() {
    fake_.platforms = {FakePlatform{{fake_device("Card", "Vendor", 8, 2 * kGiB)}}};
    Result<GpuMiner> miner = init_opencl_miner("all");
    EXPECT_TRUE(miner.ok()) << miner.error().full_text();
    fake_.calls.clear();
    return std::move(miner).value();
  }

  FakeOpenCl& fake_;
  ScopedOpenClLoader loader_;
};

TEST_F(GpuMinerTest, DevicesAreScoredLabelledAndOrdered) {
  fake_.platforms = {
      FakePlatform{{fake_device("Intel(R) UHD Graphics 770", "Intel(R) Corporation", 32, 6 * kGiB),
                    fake_device("AMD Radeon RX 6600", "Advanced Micro Devices, Inc.", 16, 8 * kGiB)}},
      FakePlatform{{fake_device("NVIDIA GeForce RTX 3060", "NVIDIA Corporation", 16, 8 * kGiB)}},
      // Equal scores: ascending label order.
      FakePlatform{{fake_device("Card B", "Same", 4, kGiB), fake_device("Card A", "Same", 4, kGiB)}}};
  // The numbers are given after sorting, so they follow the rank and not the order of the
  // platforms. The Intel device has twice the compute units of the first two and still comes
  // third, because the vendor weighs more than the units.
  EXPECT_EQ(labels(), (std::vector<std::string>{
                          "GPU #1 (fastest): NVIDIA GeForce RTX 3060 (NVIDIA Corporation, 16 CU, 8.0 GB)",
                          "GPU #2: AMD Radeon RX 6600 (Advanced Micro Devices, Inc., 16 CU, 8.0 GB)",
                          "GPU #3: Intel(R) UHD Graphics 770 (Intel(R) Corporation, 32 CU, 6.0 GB)",
                          "GPU #4: Card A (Same, 4 CU, 1.0 GB)",
                          "GPU #5: Card B (Same, 4 CU, 1.0 GB)"}));
  Result<std::vector<OpenClDevice>> devices = enumerate_opencl_devices(testing::fake_opencl_api());
  ASSERT_TRUE(devices.ok());
  // Both cards have 16 units and 8 GiB and so share the last two terms. The first term alone
  // separates them, and it dwarfs the 16 * 100,000 = 1,600,000 for the units.
  EXPECT_EQ((*devices)[0].score, u128{10'000'000'000ULL} + 16 * 100'000 + 512);
  EXPECT_EQ((*devices)[1].score, u128{1'000'000'000ULL} + 16 * 100'000 + 512);
}

TEST_F(GpuMinerTest, FailingDeviceQueriesTakeTheirDefaults) {
  testing::FakeDevice silent;  // every query fails
  // The name has blanks to trim at both ends and a byte that is not valid UTF-8, which must come
  // out as the replacement character. Zero units are shown as 1, and 1,610,612,736 bytes are 1.5
  // times 2^30.
  testing::FakeDevice zero_units = fake_device("  Odd\xff card \n", "", 0, 1'610'612'736);
  // Blanks instead of an empty text: the vendor must be trimmed before it is judged missing and
  // left out of the label.
  zero_units.vendor = std::string("  ");
  fake_.platforms = {FakePlatform{{silent, zero_units}}};
  EXPECT_EQ(labels(), (std::vector<std::string>{"GPU #1 (fastest): Odd\xEF\xBF\xBD card (1 CU, 1.5 GB)",
                                                "GPU #2: OpenCL GPU (1 CU, 0.0 GB)"}));
}

TEST_F(GpuMinerTest, EnumerationErrorsAndSkippedPlatforms) {
  EXPECT_EQ(list_error(), "No OpenCL platforms found");
  fake_.platform_count_status = CL_OUT_OF_HOST_MEMORY;
  EXPECT_EQ(list_error(), "clGetPlatformIDs(count) failed with OpenCL error -6");
  // Clears the count failure as well. `fake_` still refers to the same record, so it can be filled
  // again straight away.
  reset_fake_opencl();
  // The inner braces of the first platform are an empty device list, not one empty device. The
  // second platform has a device, but its count query fails. Both are passed over, and the error
  // comes only because no device is left.
  fake_.platforms = {FakePlatform{{}}, FakePlatform{{fake_device("Card", "V", 1, 0)}, CL_INVALID_PLATFORM}};
  EXPECT_EQ(list_error(), "No OpenCL GPU device found");
  fake_.failing["clGetPlatformIDs(list)"] = CL_INVALID_VALUE;
  EXPECT_EQ(list_error(), "clGetPlatformIDs(list) failed with OpenCL error -30");
  fake_.failing.clear();
  // The two useless platforms stay in front of the good one and must not keep it from being
  // listed.
  fake_.platforms.push_back(FakePlatform{{fake_device("Good", "V", 1, 0)}});
  EXPECT_EQ(labels(), std::vector<std::string>{"GPU #1 (fastest): Good (V, 1 CU, 0.0 GB)"});
  // A failing list query ends the whole enumeration, unlike a failing count, which only skips its
  // platform.
  fake_.device_list_status = CL_OUT_OF_RESOURCES;
  EXPECT_EQ(list_error(), "clGetDeviceIDs(list) failed with OpenCL error -5");
}

TEST_F(GpuMinerTest, CpuDevicesAreAskedForOnlyWhenAdmitted) {
  fake_.platforms = {FakePlatform{{fake_device("Card", "V", 1, 0)}}};
  // Called only for the queries it makes; the fake remembers the device type of the latest one.
  labels();
  EXPECT_EQ(fake_.asked_type, CL_DEVICE_TYPE_GPU);
  set_opencl_cpu_devices_admitted(true);
  labels();
  EXPECT_EQ(fake_.asked_type, CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_CPU);
}

TEST(GpuLabels, NormalizeDropsNumberingMarkerCaseAndSpacing) {
  // The number and the marker depend on the rank, which changes when cards come or go, so they
  // cannot be part of a comparison. The ideographic space U+3000 counts as white space like the
  // double blank before it.
  EXPECT_EQ(normalize_gpu_label("GPU #1 (fastest): NVIDIA  GeForce\u3000RTX (NVIDIA, 1 CU, 8.0 GB) "),
            "nvidia geforce rtx (nvidia, 1 cu, 8.0 gb)");
  // Only the numbered prefix goes; the colon inside the name stays.
  EXPECT_EQ(normalize_gpu_label("GPU #3: Radeon: x"), "radeon: x");
  EXPECT_EQ(normalize_gpu_label("  Plain   Name "), "plain name");
}

TEST_F(GpuMinerTest, SelectorsChooseTheirDevice) {
  fake_.platforms = {FakePlatform{{fake_device("RTX 4090", "NVIDIA", 128, 24 * kGiB),
                                   fake_device("Radeon 780M", "AMD", 12, 4 * kGiB)}}};
  const std::string saved_second = labels()[1];  // "GPU #2: Radeon 780M (AMD, 12 CU, 4.0 GB)"
  // A faster card arrives: the saved card is now number 3.
  fake_.platforms.push_back(FakePlatform{{fake_device("Radeon RX 7900", "AMD", 96, 24 * kGiB)}});
  Result<std::vector<OpenClDevice>> devices = enumerate_opencl_devices(testing::fake_opencl_api());
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ((*devices)[2].label, "GPU #3: Radeon 780M (AMD, 12 CU, 4.0 GB)");
  struct Case {
    std::string selector;
    size_t chosen;
  };
  // An empty selector and "all" take the first device. The saved label says #2 but is matched
  // without its number, so it finds index 2 even though another card is #2 now. "rx 7900" is a
  // part of a label, while the "my ... card" selector has a whole label inside it. "Quadro"
  // matches nothing and falls back to the first device.
  for (const Case& c : {Case{"", 0}, Case{" ALL ", 0}, Case{saved_second, 2},
                        Case{"GPU #2: Radeon RX 7900 (AMD, 96 CU, 24.0 GB)", 1}, Case{"rx 7900", 1},
                        Case{"my radeon 780m (amd, 12 cu, 4.0 gb) card", 2}, Case{"Quadro", 0}}) {
    EXPECT_EQ(choose_opencl_device(*devices, c.selector), c.chosen) << c.selector;
  }
  Result<GpuMiner> miner = init_opencl_miner(saved_second);
  ASSERT_TRUE(miner.ok());
  // The miner reports the label with today's number, not the text it was selected by.
  EXPECT_EQ(miner->device_label(), "GPU #3: Radeon 780M (AMD, 12 CU, 4.0 GB)");
}

TEST_F(GpuMinerTest, SetUpBuildsTheKernelAndReleasesLastCreatedFirst) {
  {
    // The inner scope ends the miner's life, so that the releases can be checked right after it.
    GpuMiner miner = one_device_miner();
    EXPECT_EQ(miner.device_label(), "GPU #1 (fastest): Card (Vendor, 8 CU, 2.0 GB)");
    EXPECT_TRUE(fake_.released.empty());
  }
  // The reverse of the order of creation, so each object goes before the ones it was made from:
  // the kernel before its program, the buffers before the context.
  EXPECT_EQ(fake_.released, (std::vector<std::string>{"buffer 4", "buffer 3", "buffer 2", "buffer 1",
                                                      "kernel", "program", "queue", "context"}));
  // The second half looks at the calls made during set-up. The helper wipes those from the log, so
  // the miner is set up directly here.
  reset_fake_opencl();
  fake_.platforms = {FakePlatform{{fake_device("Card", "Vendor", 8, 2 * kGiB)}}};
  ASSERT_TRUE(init_opencl_miner("").ok());
  EXPECT_NE(std::find(fake_.calls.begin(), fake_.calls.end(), "clBuildProgram -cl-std=CL1.2"), fake_.calls.end());
  EXPECT_NE(std::find(fake_.calls.begin(), fake_.calls.end(), "kernel scan_orv_fullsha"), fake_.calls.end());
}

TEST_F(GpuMinerTest, SetUpFailuresReleaseWhatWasMade) {
  struct Case {
    std::string failing;  // label, or "null <label>"
    cl_int status;
    std::optional<std::string> log;
    std::string error;
    std::vector<std::string> released;
  };
  // Everything that exists by the time the first buffer is asked for, in release order.
  const std::vector<std::string> made_to_kernel = {"kernel", "program", "queue", "context"};
  // A create that fails with a status still hands out an object here, and that object must be
  // released too: "buffer 3" is in the list of its own failure. A null object adds nothing, so
  // only the earlier ones are released. For a failed build the message ends with the log, with a
  // fixed text if the log cannot be read, or with nothing if it is empty.
  const std::vector<Case> cases = {
      {"clCreateContext", CL_OUT_OF_HOST_MEMORY, "", "clCreateContext failed with OpenCL error -6", {"context"}},
      {"null clCreateContext", 0, "", "clCreateContext returned null", {}},
      {"null clCreateCommandQueue", 0, "", "clCreateCommandQueue returned null", {"context"}},
      {"null clCreateProgramWithSource", 0, "", "clCreateProgramWithSource returned null", {"queue", "context"}},
      {"clBuildProgram", CL_BUILD_PROGRAM_FAILURE, std::string("<source>:3: error: x\n"),
       "OpenCL kernel build failed (-11): <source>:3: error: x\n", {"program", "queue", "context"}},
      {"clBuildProgram", CL_BUILD_PROGRAM_FAILURE, std::nullopt,
       "OpenCL kernel build failed (-11): <no OpenCL build log>", {"program", "queue", "context"}},
      {"clBuildProgram", CL_BUILD_PROGRAM_FAILURE, "", "OpenCL kernel build failed (-11): ",
       {"program", "queue", "context"}},
      {"null clCreateKernel", 0, "", "clCreateKernel returned null", {"program", "queue", "context"}},
      {"clCreateBuffer#3", CL_MEM_OBJECT_ALLOCATION_FAILURE, "", "clCreateBuffer failed with OpenCL error -4",
       {"buffer 3", "buffer 2", "buffer 1", "kernel", "program", "queue", "context"}},
      {"null clCreateBuffer#1", 0, "", "clCreateBuffer returned null", made_to_kernel},
  };
  for (const Case& c : cases) {
    // Each row needs an empty list of releases and no failure left from the row before. The reset
    // removes the platforms as well, so they are set again.
    reset_fake_opencl();
    fake_.platforms = {FakePlatform{{fake_device("Card", "Vendor", 8, 2 * kGiB)}}};
    if (c.failing.rfind("null ", 0) == 0) {
      // Cuts off the five characters of "null "; the status of such a row is not used.
      fake_.null_objects.push_back(c.failing.substr(5));
    } else {
      fake_.failing[c.failing] = c.status;
    }
    fake_.build_log = c.log;
    Result<GpuMiner> miner = init_opencl_miner("all");
    ASSERT_FALSE(miner.ok()) << c.failing;
    EXPECT_EQ(miner.error().full_text(), c.error) << c.failing;
    EXPECT_EQ(fake_.released, c.released) << c.failing;
  }
}

// Another seed changes every byte, so headers made from different seeds never share a part. The
// sums wrap at 256.
chain::BlockHeaderBytes sample_header(uint8_t seed) {
  chain::BlockHeaderBytes header{};
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(seed + 7 * i);
  return header;
}

TEST_F(GpuMinerTest, DispatchCountsStopAtTheEndOfTheNonceRange) {
  struct Case {
    uint64_t start;
    uint64_t requested;
    uint64_t covered;
  };
  // One past the last 32-bit nonce. It needs 64 bits, as does every start that is compared with
  // it.
  const uint64_t end = uint64_t{1} << 32;
  GpuMiner miner = one_device_miner();
  // Near the top the request is first cut to what is left: 256 nonces from end - 256, and 96 from
  // end - 96. Counts from 256 up are then rounded down to a multiple of 256, so 1,000 becomes 768,
  // while smaller ones such as 96, 255 and 1 are launched as they are.
  for (const Case& c : {Case{end - 256, 1'048'576, 256}, Case{end - 96, 1'048'576, 96},
                        Case{0, 1'000, 768}, Case{7, 255, 255}, Case{end - 1, 1, 1}}) {
    // The function that predicts the count and the dispatch that reports it must agree, because a
    // scan loop moves its start on by the covered count.
    EXPECT_EQ(opencl_scan_count(c.start, c.requested), c.covered);
    fake_.calls.clear();
    Result<ScanOutcome> outcome = dispatch_opencl_scan(miner, sample_header(1), chain::TargetBytes{}, c.start, c.requested);
    ASSERT_TRUE(outcome.ok()) << outcome.error().full_text();
    EXPECT_EQ(outcome->covered, c.covered) << c.start;
    EXPECT_NE(std::find(fake_.calls.begin(), fake_.calls.end(), "launch " + std::to_string(c.covered)),
              fake_.calls.end());
  }
  fake_.calls.clear();
  // A request for nothing succeeds without making a single OpenCL call.
  Result<ScanOutcome> nothing = dispatch_opencl_scan(miner, sample_header(1), chain::TargetBytes{}, 5, 0);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->covered, 0u);
  EXPECT_FALSE(nothing->nonce);
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(GpuMinerTest, DispatchUploadsTheHeaderAndTargetOnlyWhenTheyChange) {
  GpuMiner miner = one_device_miner();
  chain::BlockHeaderBytes header = sample_header(3);
  chain::TargetBytes target{};
  target[1] = 0xff;
  // What each dispatch needs even when nothing has changed: without the reset write, a hit of the
  // launch before would be read again.
  const std::vector<std::string> steady = {"write result", "arg 3", "launch 1024", "finish", "read result"};
  // Returns a copy of the calls of this one dispatch. The header and the target are captured by
  // reference, so the edits below reach the next call.
  auto dispatch = [&] {
    fake_.calls.clear();
    Result<ScanOutcome> outcome = dispatch_opencl_scan(miner, header, target, 4096, 1024);
    EXPECT_TRUE(outcome.ok());
    return fake_.calls;
  };
  // Argument 3 is the start nonce and is set for each launch. The other arguments are set only
  // after an upload, which is why 4 comes before 3.
  EXPECT_EQ(dispatch(), (std::vector<std::string>{"write midstate", "write tail", "write target",
                                                  "write result", "arg 0", "arg 1", "arg 2", "arg 4",
                                                  "arg 3", "launch 1024", "finish", "read result"}));
  // The first 64 header bytes reach the card only as this midstate, compared word for word as it
  // lies in memory. Bytes 64 to 75 follow as the tail. The last four are the nonce, which the card
  // gets through the start argument.
  std::array<uint32_t, 8> midstate = mining::HeaderHasher(header).midstate();
  EXPECT_EQ(std::memcmp(fake_.midstate.data(), midstate.data(), 32), 0);
  EXPECT_TRUE(std::equal(fake_.tail.begin(), fake_.tail.end(), header.begin() + 64));
  EXPECT_EQ(fake_.target, target);
  EXPECT_EQ(fake_.start_argument, 4096u);

  header[79] ^= 1;  // only the nonce bytes: nothing to upload
  EXPECT_EQ(dispatch(), steady);
  target[2] = 1;
  std::vector<std::string> retarget = {"write target", "write result", "arg 0", "arg 1", "arg 2", "arg 4"};
  // Skips the first steady entry, "write result", because it already stands before the arguments
  // in this list.
  retarget.insert(retarget.end(), steady.begin() + 1, steady.end());
  EXPECT_EQ(dispatch(), retarget);
  // Byte 70 lies in the tail, yet the midstate is expected as well: the two are always uploaded as
  // a pair.
  header[70] ^= 1;  // the time
  std::vector<std::string> new_header = {"write midstate", "write tail", "write result", "arg 0", "arg 1",
                                         "arg 2", "arg 4"};
  new_header.insert(new_header.end(), steady.begin() + 1, steady.end());
  EXPECT_EQ(dispatch(), new_header);
}

TEST_F(GpuMinerTest, OnlyAResultInsideTheLaunchIsAHit) {
  GpuMiner miner = one_device_miner();
  struct Case {
    std::optional<std::array<uint32_t, 2>> words;
    std::optional<uint32_t> nonce;
  };
  // The launch covers nonces 4096 to 4096 + 1024 - 1 = 5119. Both ends are hits, while 4095 and
  // 5120 are refused even with the flag set. A flag of 0 means no hit whatever the nonce says, and
  // a kernel that leaves the words alone gives none either.
  for (const Case& c : {Case{std::array<uint32_t, 2>{1, 5000}, 5000}, Case{std::array<uint32_t, 2>{1, 4096}, 4096},
                        Case{std::array<uint32_t, 2>{1, 5119}, 5119}, Case{std::array<uint32_t, 2>{1, 5120}, std::nullopt},
                        Case{std::array<uint32_t, 2>{1, 4095}, std::nullopt}, Case{std::array<uint32_t, 2>{0, 5000}, std::nullopt},
                        Case{std::nullopt, std::nullopt}}) {
    // Holds a reference to the loop's `c`, so this kernel must not be launched after its round is
    // over.
    fake_.kernel = [&](uint32_t, size_t) { return c.words; };
    Result<ScanOutcome> outcome = dispatch_opencl_scan(miner, sample_header(4), chain::TargetBytes{}, 4096, 1024);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->nonce, c.nonce);
    // The whole launch counts as covered, whether or not it found something.
    EXPECT_EQ(outcome->covered, 1024u);
  }
}

TEST_F(GpuMinerTest, TunerSizesTheLaunchesAndSkipsTheCutBatchesAtALanesEnd) {
  GpuMiner miner = one_device_miner();
  // The label must not have been tuned earlier in the same process, or the tuner would start with
  // the kept size and measure nothing.
  GpuBatchTuner tuner = make_gpu_batch_tuner(miner.device_label(), 0);
  // A lane ends while the second size is measured: its last batch is cut twice (to a
  // multiple of 256, then the rest), neither cut batch counts, and the next lane goes on.
  const uint64_t top = uint64_t{1} << 32;
  // Leaves room for four batches of the first size, two of the second and 1,000 nonces more, so
  // the lane ends in the middle of the second size.
  uint64_t start = top - (4 * 524'288 + 2 * 786'432 + 1'000);
  std::optional<GpuTuningResult> done;
  for (int batches = 0; batches < 40 && !done; ++batches) {
    const uint64_t batch = current_gpu_batch(tuner);
    const uint64_t count = std::max<uint64_t>(1, std::min(top - start, batch));
    Result<ScanOutcome> outcome = dispatch_opencl_scan(miner, sample_header(2), chain::TargetBytes{}, start, count);
    ASSERT_TRUE(outcome.ok());
    // The 1,048,576 batches are the fastest.
    const double seconds = static_cast<double>(outcome->covered) / (batch == 1'048'576 ? 8e6 : 4e6);
    // The flag compares the count asked for with the tuner's batch. With 1,000 nonces left the
    // dispatch covers 768 and the next one the remaining 232, and both are marked as cut.
    done = record_gpu_batch_sample(tuner, count, outcome->covered, seconds, count < batch);
    // Moves on by what was covered, not by what was asked for; otherwise the 232 nonces left after
    // rounding would be skipped.
    start += outcome->covered;
    if (start >= top) start = 0;  // the next extra-nonce lane
  }
  std::vector<std::string> expected;
  auto launches = [&](uint64_t size, int times) {
    for (int i = 0; i < times; ++i) expected.push_back("launch " + std::to_string(size));
  };
  // Each size takes four full batches, the first of them a warm-up. The second size gets two
  // before the lane ends and two in the next lane, so the cut launches between them have neither
  // counted nor started it over.
  launches(524'288, 4);
  launches(786'432, 2);
  launches(768, 1);
  launches(232, 1);
  launches(786'432, 2);
  for (uint64_t size : {1'048'576, 1'310'720, 1'572'864, 2'097'152}) launches(size, 4);
  std::vector<std::string> seen;
  for (const std::string& call : fake_.calls) {
    if (call.rfind("launch ", 0) == 0) seen.push_back(call);
  }
  EXPECT_EQ(seen, expected);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->selected, 1'048'576u);
  // The result is also kept under the miner's label, where a later tuner for the same card finds
  // it.
  EXPECT_EQ(gpu_tuned_batch_size(miner.device_label()), 1'048'576u);
}

TEST_F(GpuMinerTest, DispatchFailuresNameTheCallAndLeaveNoStaleUpload) {
  GpuMiner miner = one_device_miner();
  // The midstate is written before the tail, so this failure leaves a header that is only half
  // uploaded.
  fake_.failing = {{"clEnqueueWriteBuffer(tail)", CL_OUT_OF_RESOURCES}};
  Result<ScanOutcome> failed = dispatch_opencl_scan(miner, sample_header(9), chain::TargetBytes{}, 0, 256);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full_text(), "clEnqueueWriteBuffer(tail) failed with OpenCL error -5");
  // The header whose tail upload failed is uploaded again.
  fake_.failing.clear();
  fake_.calls.clear();
  ASSERT_TRUE(dispatch_opencl_scan(miner, sample_header(9), chain::TargetBytes{}, 0, 256).ok());
  // The upload must start again from the midstate. A miner that had already taken this header as
  // sent would skip it and scan with an old tail.
  EXPECT_EQ(fake_.calls.front(), "write midstate");

  // The calls of a steady dispatch in the order they are made. The map is replaced in each round,
  // so just one call fails at a time, and its label must appear in the message.
  for (const std::string label : {"clEnqueueWriteBuffer(result-reset)", "clSetKernelArg", "clEnqueueNDRangeKernel",
                                  "clFinish", "clEnqueueReadBuffer(result)"}) {
    fake_.failing = {{label, CL_OUT_OF_RESOURCES}};
    Result<ScanOutcome> outcome = dispatch_opencl_scan(miner, sample_header(9), chain::TargetBytes{}, 0, 256);
    ASSERT_FALSE(outcome.ok()) << label;
    EXPECT_EQ(outcome.error().full_text(), label + " failed with OpenCL error -5");
  }
}

TEST(OpenClLoading, MissingLibraryAndMissingEntryPoints) {
  // No such file can be opened, and the message is the same fixed text whatever name was asked
  // for.
  Result<OpenClApi> missing = load_opencl_library_file("libOpenCL-not-installed.so.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full_text(),
            "OpenCL.dll not found. Install/update AMD/Nvidia GPU drivers with OpenCL support.");
  // A library that is no OpenCL runtime lacks the first entry point.
  Result<OpenClApi> not_opencl = load_opencl_library_file("libm.so.6");
  ASSERT_FALSE(not_opencl.ok());
  EXPECT_EQ(not_opencl.error().full_text(), "OpenCL function not found: clGetPlatformIDs");

  // This test has no fixture, so it installs a loader of its own that really fails. The same text
  // must come unchanged out of both listing and set-up.
  ScopedOpenClLoader loader([] { return load_opencl_library_file("libOpenCL-not-installed.so.1"); });
  Result<std::vector<std::string>> listed = list_opencl_gpus();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().full_text(), kOpenClMissingText);
  Result<GpuMiner> miner = init_opencl_miner("all");
  ASSERT_FALSE(miner.ok());
  EXPECT_EQ(miner.error().full_text(), kOpenClMissingText);
}

}  // namespace
}  // namespace orv::desktop
