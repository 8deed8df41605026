// The block journal reader over arbitrary file contents: the whole input is the committed
// prefix, and the pointer claims one block per line. It is read twice, by one thread and by
// threads decoding pieces of a few lines, which must answer alike.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/config.h"
#include "journal_fuzz.h"
#include "platform/file_ops.h"
#include "storage/block_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::config::Config& config = orv::fuzz::journal_fuzz_config();
  const int fd = orv::fuzz::memory_file_of(data, size);
  if (fd < 0) return 0;
  orv::storage::FastStoragePointer pointer;
  pointer.journal_bytes = size;
  const auto lines = static_cast<uint32_t>(std::count(data, data + size, '\n'));
  pointer.committed_height = lines > 0 ? lines - 1 : 0;
  orv::storage::FastStorageState state;
  const int again = ::dup(fd);
  if (again < 0) {
    ::close(fd);
    return 0;
  }
  auto blocks = orv::storage::deserialize_block_journal(
      config, pointer, state, orv::platform::FileHandle(orv::platform::posix_file_ops(), fd), {},
      orv::storage::JournalDecoding{0, size + 1});
  if (::lseek(again, 0, SEEK_SET) != 0) {
    ::close(again);
    return 0;
  }
  auto threaded = orv::storage::deserialize_block_journal(
      config, pointer, state, orv::platform::FileHandle(orv::platform::posix_file_ops(), again),
      {}, orv::storage::JournalDecoding{3, 64});
  if (blocks.ok() != threaded.ok()) std::abort();
  if (blocks.ok() ? *blocks != *threaded
                  : blocks.error().full_text() != threaded.error().full_text()) {
    std::abort();
  }
  return 0;
}
