#pragma once
// The saved Zoviz claim codes of this computer, "blast-codes.json" in the node's data
// directory: a JSON array of records, oldest first. A code is a bearer secret that may be the
// only key to an unclaimed vault, so the file never drops a record on its own, is replaced
// atomically under its lock, keeps the code and payload sealed with the wallet's per-user seal
// (an older file with plain values is still read), and a file that does not parse is kept
// aside rather than overwritten.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::desktop {

inline constexpr std::string_view kBlastCodesFileName = "blast-codes.json";
// Saved before the vault's transaction is handed to admission; the vault may not exist.
inline constexpr std::string_view kBlastCodePending = "pending";
// The vault's transaction was seen in a block.
inline constexpr std::string_view kBlastCodeConfirmed = "confirmed";

struct BlastCodeRecord {
  std::string txid;
  std::string private_code;
  std::string claim_payload;
  uint64_t saved_unix = 0;
  std::string state;  // empty in files written before records had one
  friend bool operator==(const BlastCodeRecord&, const BlastCodeRecord&) = default;
};

// The records as stored (values sealed or plain). Objects with their keys in any order and
// unknown keys skipped, or arrays of the four values in field order; a repeated, missing or
// mistyped key, or anything after the closing "]", refuses the whole text.
Result<std::vector<BlastCodeRecord>> parse_blast_code_records(std::string_view text);
// "[", one two-space-indented object per record with its keys four spaces in, "]"; no line
// break after the last bracket; "[]" for none. Values written as given.
std::string serialize_blast_code_records(const std::vector<BlastCodeRecord>& records);

// The values in plain text: sealed ones opened, plain ones as they are.
Result<std::vector<BlastCodeRecord>> open_blast_code_records(std::vector<BlastCodeRecord> records);

// The file's records in plain text; none when it does not exist. Reading changes nothing.
Result<std::vector<BlastCodeRecord>> read_blast_codes_file(const std::filesystem::path& path);

// Adds `record` (plain values) to the file, replacing one with the same txid and code; a file
// that cannot be read or parsed is first kept aside as "<name>.corrupt-<unix time>" (the
// returned notice names it). Every value is written sealed.
Result<std::optional<std::string>> save_blast_code_record(const std::filesystem::path& path,
                                                          BlastCodeRecord record);
// Sets the state of the records of `txid`; true when one changed.
Result<bool> mark_blast_code_records(const std::filesystem::path& path, std::string_view txid,
                                     std::string_view state);
// The same for the records of any of `txids`, in one change of the file.
Result<bool> mark_blast_code_records(const std::filesystem::path& path, const std::vector<std::string>& txids,
                                     std::string_view state);

}  // namespace orv::desktop
