// The block journal's tail reader over arbitrary file contents: the whole input is a committed
// journal whose pointer claims one block per line and the last line's block as its tip. When
// its first line is the genesis block, reading the blocks after that line must answer as
// reading the whole journal does: the same blocks above genesis, or the same refusal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/genesis.h"
#include "chain/records_json.h"
#include "config/config.h"
#include "journal_fuzz.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/block_journal.h"

namespace {

std::string_view trimmed_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::config::Config& config = orv::fuzz::journal_fuzz_config();
  static const orv::chain::Block genesis = *orv::chain::build_genesis_block(config);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t first_lf = text.find('\n');
  if (first_lf == std::string_view::npos || first_lf + 1 == size) return 0;

  orv::storage::FastStoragePointer pointer;
  pointer.journal_bytes = size;
  const auto lines = static_cast<uint32_t>(std::count(data, data + size, '\n'));
  pointer.committed_height = lines > 0 ? lines - 1 : 0;
  // The tip the pointer claims: the last line's block, when it is one.
  std::string_view last = text.substr(0, text.size() - 1);
  last = text.substr(last.rfind('\n') == std::string_view::npos ? 0 : last.rfind('\n') + 1);
  if (auto tip = orv::chain::record_from_json_text<orv::chain::Block>(trimmed_line(last));
      tip.ok()) {
    pointer.tip_hash = orv::chain::block_header_hash(tip->header);
    pointer.tip_header = tip->header;
  }
  orv::storage::FastStorageState state;
  state.tip_hash = pointer.tip_hash;

  auto first = orv::chain::record_from_json_text<orv::chain::Block>(
      trimmed_line(text.substr(0, first_lf + 1)));
  const bool starts_at_genesis = first.ok() && *first == genesis;
  const orv::chain::Hash32 from_hash =
      first.ok() ? orv::chain::block_header_hash(first->header) : orv::chain::Hash32{};

  const int tail_fd = orv::fuzz::memory_file_of(data, size);
  if (tail_fd < 0) return 0;
  orv::platform::FileHandle tail_file(orv::platform::posix_file_ops(), tail_fd);
  auto tail = orv::storage::deserialize_block_journal_tail(config, pointer, tail_file, 0,
                                                           first_lf + 1, 0, from_hash);
  if (tail.ok() && (tail->empty() || tail->back().header != pointer.tip_header)) std::abort();
  if (!starts_at_genesis || pointer.committed_height == 0) return 0;

  const int whole_fd = orv::fuzz::memory_file_of(data, size);
  if (whole_fd < 0) return 0;
  auto whole = orv::storage::deserialize_block_journal(
      config, pointer, state, orv::platform::FileHandle(orv::platform::posix_file_ops(), whole_fd),
      {}, orv::storage::JournalDecoding{0, size + 1});
  if (whole.ok() != tail.ok()) std::abort();
  if (whole.ok()) {
    if (!std::equal(whole->begin() + 1, whole->end(), tail->begin(), tail->end())) std::abort();
  } else if (whole.error().full_text() != tail.error().full_text()) {
    std::abort();
  }
  return 0;
}
