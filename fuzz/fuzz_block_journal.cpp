// The block journal reader over arbitrary file contents: the whole input is the committed
// prefix, and the pointer claims one block per line. It is read three times, by one thread,
// by threads decoding pieces of a few lines, and by threads preparing the blocks with a cache
// that is not there for their first pieces (which they prepare without it), which must all
// answer alike and, when prepared, pass on every block in order.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "chain/prepared_block.h"
#include "chain/signature_cache.h"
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
  const int prepared_fd = ::dup(fd);
  if (prepared_fd < 0) {
    ::close(fd);
    ::close(again);
    return 0;
  }
  auto blocks = orv::storage::deserialize_block_journal(
      config, pointer, state, orv::platform::FileHandle(orv::platform::posix_file_ops(), fd), {},
      orv::storage::JournalDecoding{0, size + 1});
  if (::lseek(again, 0, SEEK_SET) != 0) {
    ::close(again);
    ::close(prepared_fd);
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
  if (::lseek(prepared_fd, 0, SEEK_SET) != 0) {
    ::close(prepared_fd);
    return 0;
  }
  const orv::chain::SignatureCache cache(orv::chain::SignatureCacheSalt{3});
  // Half the inputs have the cache's salt before its entries.
  const bool salted_first = size > 0 && (data[size - 1] & 1) != 0;
  std::atomic<int> readiness_asked{0};
  size_t given = 0;
  orv::storage::JournalBlockSink sink;
  sink.prepared_block = [&](std::span<const orv::chain::Block> so_far,
                            const orv::chain::PreparedBlock& last) {
    // Block by block, in file order, each with the hash of its own header, with the cache or,
    // while it was not there, without it (with its salt alone when that came first).
    if (so_far.size() != ++given || last.header_hash != orv::chain::block_header_hash(so_far.back().header))
      std::abort();
    if (last.cache != &cache && (last.cache != nullptr || salted_first)) std::abort();
    for (const orv::chain::PreparedInput& input : last.inputs) {
      if (input.lookup_pending && (!input.has_cache_key || input.known)) std::abort();
    }
  };
  sink.prepared_cache = [&] { return &cache; };
  sink.prepared_cache_ready = [&] { return readiness_asked.fetch_add(1) >= 5; };
  if (salted_first) sink.prepared_keys = [&] { return &cache; };
  auto prepared = orv::storage::deserialize_block_journal(
      config, pointer, state, orv::platform::FileHandle(orv::platform::posix_file_ops(), prepared_fd),
      sink, orv::storage::JournalDecoding{3, 64});
  if (blocks.ok() != prepared.ok()) std::abort();
  if (blocks.ok() ? *blocks != *prepared
                  : blocks.error().full_text() != prepared.error().full_text()) {
    std::abort();
  }
  return 0;
}
