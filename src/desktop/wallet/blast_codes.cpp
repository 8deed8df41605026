/*
 * Reads, writes and updates the file of saved claim codes. Loading parses the records as stored,
 * with sealed and plain values side by side, and opening them is a separate step. Both ways of
 * changing the file take its lock, load the stored records, alter the list and write it back whole
 * through write_sealed, which seals whatever is still plain. Saving sets an unreadable file aside
 * and starts a new list, while marking returns the read error and leaves the file alone.
 */
#include "desktop/wallet/blast_codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/file_ops.h"
#include "platform/user_file_lock.h"
#include "storage/atomic_file.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "wallet/secret_seal.h"

namespace orv::desktop {
namespace {

// Far above any real history (each record is well under 1 KiB), far below a memory risk.
constexpr uint64_t kMaxBlastCodesFileBytes = uint64_t{64} << 20;

// The order is part of the format: it indexes kKeys and the slots in read_field, and gives the
// element order of the array form. kState has to stay last among the fields, since the required
// ones are those before it.
enum Field : size_t { kTxid, kPrivateCode, kClaimPayload, kSavedUnix, kState, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kKeys = {"txid", "private_code", "claim_payload",
                                                             "saved_unix", "state"};

Status read_field(JsonReader& r, size_t field, BlastCodeRecord& out) {
  if (field == kSavedUnix) {
    ORV_ASSIGN_OR_RETURN(out.saved_unix, r.read_u64());
    return {};
  }
  ORV_ASSIGN_OR_RETURN(std::string_view text, r.read_string());
  // The nullptr holds the place of saved_unix, which has already returned above, so that the other
  // indexes line up with Field.
  std::string* slots[] = {&out.txid, &out.private_code, &out.claim_payload, nullptr, &out.state};
  *slots[field] = std::string(text);
  return {};
}

// Accepts both record forms. The array form carries no state, so such a record keeps an empty one.
Result<BlastCodeRecord> read_record(JsonReader& r) {
  BlastCodeRecord record;
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind == JsonKind::kArray) {
    ORV_TRY(r.begin_array());
    // Runs over the four fields up to saved_unix. An array of three stops at field 3 with "invalid
    // length 3, expected 4 elements"; a fifth element is refused after the loop.
    for (size_t field = 0; field < kSavedUnix + 1; ++field) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) return r.error(fmt::format("invalid length {}, expected 4 elements", field));
      ORV_TRY(read_field(r, field, record));
    }
    ORV_ASSIGN_OR_RETURN(bool extra, r.next_element());
    if (extra) return r.error("invalid length, expected 4 elements");
    return record;
  }
  if (kind != JsonKind::kObject) return r.type_mismatch("struct BlastCodeRecord");
  ORV_TRY(r.begin_object());
  std::array<bool, kFieldCount> seen{};
  std::string_view key;
  for (;;) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) break;
    const auto found = std::find(kKeys.begin(), kKeys.end(), key);
    if (found == kKeys.end()) {
      ORV_TRY(r.skip_value());
      continue;
    }
    const size_t field = static_cast<size_t>(found - kKeys.begin());
    if (seen[field]) return r.error(fmt::format("duplicate field `{}`", key));
    seen[field] = true;
    ORV_TRY(read_field(r, field, record));
  }
  // State is left out of this check because older files lack it. The other four must have been
  // seen, and the first one missing in field order is the one reported.
  for (size_t field = 0; field < kState; ++field) {
    if (!seen[field]) return r.error(fmt::format("missing field `{}`", kKeys[field]));
  }
  return record;
}

// A value without the seal's form is taken as plain text and passed through, which is what keeps
// older files readable.
Result<std::string> open_value(const std::string& value) {
  if (!wallet::is_sealed_wallet_text(value)) return value;
  return wallet::open_sealed_wallet_text(value);
}

// Leaves sealed values as they are, so rewriting the file never seals twice and a value this user
// cannot open survives unchanged. An empty value stays empty.
Result<std::string> seal_value(const std::string& value) {
  if (value.empty() || wallet::is_sealed_wallet_text(value)) return value;
  return wallet::seal_wallet_text(value);
}

// The file as it is, or nullopt when there is none; a read or parse failure is returned.
Result<std::optional<std::vector<BlastCodeRecord>>> load_stored(const std::filesystem::path& path) {
  platform::FileOps& ops = platform::file_ops();
  if (!ops.stat_no_follow(path).ok()) return std::optional<std::vector<BlastCodeRecord>>();
  ORV_ASSIGN_OR_RETURN(std::string text, ops.read_file(path, kMaxBlastCodesFileBytes));
  ORV_ASSIGN_OR_RETURN(std::vector<BlastCodeRecord> records, parse_blast_code_records(text));
  return std::optional<std::vector<BlastCodeRecord>>(std::move(records));
}

// Seals a copy, so the caller's records keep their values. If any value fails to seal, the
// function returns before the write and the file on disk stays as it was.
Status write_sealed(const std::filesystem::path& path, const std::vector<BlastCodeRecord>& plain) {
  std::vector<BlastCodeRecord> sealed = plain;
  for (BlastCodeRecord& record : sealed) {
    ORV_ASSIGN_OR_RETURN(record.private_code, seal_value(record.private_code));
    ORV_ASSIGN_OR_RETURN(record.claim_payload, seal_value(record.claim_payload));
  }
  storage::AtomicWriteOptions options;
  options.mode = platform::kOwnerOnlyFileMode;
  options.always_flush = true;
  auto written = storage::write_file_atomic(path, options, serialize_blast_code_records(sealed));
  if (!written.ok()) return std::move(written).error();
  return {};
}

}  // namespace

// One bad record fails the whole text, so a caller never gets a partial list that it might then
// write back over the full one.
Result<std::vector<BlastCodeRecord>> parse_blast_code_records(std::string_view text) {
  JsonReader r(text, 64);
  std::vector<BlastCodeRecord> records;
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kArray) return r.type_mismatch("a sequence");
  ORV_TRY(r.begin_array());
  for (;;) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
    if (!more) break;
    ORV_ASSIGN_OR_RETURN(BlastCodeRecord record, read_record(r));
    records.push_back(std::move(record));
  }
  ORV_TRY(r.finish());
  return records;
}

std::string serialize_blast_code_records(const std::vector<BlastCodeRecord>& records) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  w.begin_array();
  for (const BlastCodeRecord& record : records) {
    w.begin_object();
    w.key(kKeys[kTxid]);
    w.value_string(record.txid);
    w.key(kKeys[kPrivateCode]);
    w.value_string(record.private_code);
    w.key(kKeys[kClaimPayload]);
    w.value_string(record.claim_payload);
    w.key(kKeys[kSavedUnix]);
    w.value_uint(record.saved_unix);
    // An empty state is omitted rather than written as "", so a record from an older file comes
    // back out without the key.
    if (!record.state.empty()) {
      w.key(kKeys[kState]);
      w.value_string(record.state);
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

// Takes the list by value and opens it in place. The first value that cannot be opened fails the
// whole call, and the context says whether it was the code or the payload.
Result<std::vector<BlastCodeRecord>> open_blast_code_records(std::vector<BlastCodeRecord> records) {
  for (BlastCodeRecord& record : records) {
    ORV_ASSIGN_OR_RETURN(record.private_code, open_value(record.private_code).context("open saved Zoviz code"));
    ORV_ASSIGN_OR_RETURN(record.claim_payload,
                         open_value(record.claim_payload).context("open saved Zoviz claim payload"));
  }
  return records;
}

Result<std::vector<BlastCodeRecord>> read_blast_codes_file(const std::filesystem::path& path) {
  ORV_ASSIGN_OR_RETURN(std::optional<std::vector<BlastCodeRecord>> stored, load_stored(path));
  if (!stored) return std::vector<BlastCodeRecord>{};
  return open_blast_code_records(std::move(*stored));
}

// The lock is held from before the load until after the write, so a record added meanwhile by
// another holder of the lock cannot be lost. The folder is created first, as the file may not
// exist yet.
Result<std::optional<std::string>> save_blast_code_record(const std::filesystem::path& path,
                                                          BlastCodeRecord record) {
  platform::FileOps& ops = platform::file_ops();
  ORV_TRY(ops.create_directories(path.parent_path()));
  ORV_ASSIGN_OR_RETURN(const platform::UserFileLock lock, platform::lock_user_file(path));
  std::optional<std::string> notice;
  std::vector<BlastCodeRecord> records;
  // Kept as a Result instead of returned on error, because a failed load leads to the rename below
  // and not to a refusal. If the rename fails as well, the save stops before anything is
  // overwritten.
  Result<std::optional<std::vector<BlastCodeRecord>>> stored = load_stored(path);
  if (stored.ok()) {
    records = std::move(stored)->value_or(std::vector<BlastCodeRecord>{});
  } else {
    // The old content may hold the only copy of other vaults' codes: it moves aside whole.
    std::filesystem::path aside = path;
    aside += fmt::format(".corrupt-{}", wall_clock()->now_unix_secs());
    ORV_TRY(ops.rename(path, aside).context(fmt::format("keep unreadable {} aside", path.string())));
    notice = fmt::format("{} could not be read ({}); kept it as {}", path.string(),
                         stored.error().full_text(), aside.string());
  }
  // Records stay as stored (a value sealed under another user's key is kept, not lost); only
  // those of the same vault are opened to tell whether this is the same code again.
  std::vector<BlastCodeRecord> kept;
  for (BlastCodeRecord& r : records) {
    if (r.txid == record.txid) {
      Result<std::string> code = open_value(r.private_code);
      // Only a record with the same txid and the same code is dropped. With stored (T, A) and (T,
      // B), saving (T, A) leaves (T, B) followed by the new (T, A). A code that cannot be opened
      // counts as different and is kept.
      if (code.ok() && *code == record.private_code) continue;
    }
    kept.push_back(std::move(r));
  }
  // The new record goes last, which keeps the list oldest first even when it replaces an earlier
  // one.
  kept.push_back(std::move(record));
  ORV_TRY(write_sealed(path, kept));
  return notice;
}

Result<bool> mark_blast_code_records(const std::filesystem::path& path, std::string_view txid,
                                     std::string_view state) {
  return mark_blast_code_records(path, std::vector<std::string>{std::string(txid)}, state);
}

Result<bool> mark_blast_code_records(const std::filesystem::path& path, const std::vector<std::string>& txids,
                                     std::string_view state) {
  // A record already in the wanted state does not match, so repeating a mark rewrites nothing and
  // returns false.
  const auto needs_mark = [&](const BlastCodeRecord& r) {
    return r.state != state && std::find(txids.begin(), txids.end(), r.txid) != txids.end();
  };
  // A look without the lock first: most calls find nothing to change, and take no lock then.
  ORV_ASSIGN_OR_RETURN(std::optional<std::vector<BlastCodeRecord>> seen, load_stored(path));
  if (!seen || std::none_of(seen->begin(), seen->end(), needs_mark)) return false;
  ORV_ASSIGN_OR_RETURN(const platform::UserFileLock lock, platform::lock_user_file(path));
  // Loaded again under the lock, since the file may have changed after the first look. Writing
  // back the earlier list could undo another save.
  ORV_ASSIGN_OR_RETURN(std::optional<std::vector<BlastCodeRecord>> stored, load_stored(path));
  if (!stored) return false;
  bool changed = false;
  for (BlastCodeRecord& r : *stored) {
    if (!needs_mark(r)) continue;
    r.state = std::string(state);
    changed = true;
  }
  // The records are still as stored, so marking needs no code opened and works on those sealed for
  // another user. A failed write returns its error, never true.
  if (changed) ORV_TRY(write_sealed(path, *stored));
  return changed;
}

}  // namespace orv::desktop
