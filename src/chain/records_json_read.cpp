// Readers of the chain records. One set of rules, written once over a small adapter, serves
// simdjson DOM values (text, streams, peer messages) and nlohmann value trees. The readers walk
// only the records' own fixed nesting; skipped members are never visited, so input depth
// cannot drive recursion here, and the simdjson parser refuses documents nested deeper than
// kMaxJsonDepth without recursing. Text that the fast path refuses is read again by the
// strict reader over the field tables of chain/records_json_fields.h, whose texts carry the
// position; the tables below must name the same fields.

#include <array>
#include <climits>
#include <istream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "chain/records_json.h"
#include "chain/records_json_fields.h"
#include "chain/records_json_scan.h"
#include "chain/records_json_simd.h"
#include "util/json_dom.h"
#include "util/json_errors.h"

namespace orv::chain {
namespace {

// The kinds of JSON value that the readers tell apart, common to both adapters. Integers are split
// by sign and not by how the library stores them, so 5 is kUnsigned whether it sits in a signed or
// an unsigned slot. kOther takes tree values that have no JSON text form, such as binary data.
enum class Kind { kNull, kBool, kUnsigned, kNegative, kFloat, kString, kArray, kObject, kOther };

// Adapter over simdjson elements. The as_* getters use value_unsafe(), which does not check for an
// error, so call one only after kind() has returned the matching Kind.
struct DomAdapter {
  using Value = simdjson::dom::element;

  static Kind kind(const Value& v) {
    using T = simdjson::dom::element_type;
    switch (v.type()) {
      case T::ARRAY: return Kind::kArray;
      case T::OBJECT: return Kind::kObject;
      // simdjson stores an integer as INT64 whenever it fits and uses UINT64 only above that
      // range. A plain 7 therefore arrives here as INT64, and its sign has to decide the kind.
      case T::INT64: return v.get_int64().value_unsafe() < 0 ? Kind::kNegative : Kind::kUnsigned;
      case T::UINT64: return Kind::kUnsigned;
      case T::DOUBLE: return Kind::kFloat;
      case T::STRING: return Kind::kString;
      case T::BOOL: return Kind::kBool;
      case T::NULL_VALUE: return Kind::kNull;
    }
    return Kind::kOther;
  }
  static uint64_t as_unsigned(const Value& v) {
    if (v.type() == simdjson::dom::element_type::UINT64) return v.get_uint64().value_unsafe();
    // The cast keeps the value, because kind() gives kUnsigned to an INT64 only when it is not
    // negative.
    return static_cast<uint64_t>(v.get_int64().value_unsafe());
  }
  static int64_t as_negative(const Value& v) { return v.get_int64().value_unsafe(); }
  static double as_float(const Value& v) { return v.get_double().value_unsafe(); }
  static std::string_view as_string(const Value& v) { return v.get_string().value_unsafe(); }
  static bool as_bool(const Value& v) { return v.get_bool().value_unsafe(); }

  // Calls f for the members in document order and stops at the first error. The DOM keeps repeated
  // keys as separate members, which is what lets read_record notice a duplicate.
  template <typename F>
  static Status for_each_member(const Value& v, F&& f) {
    simdjson::dom::object object;
    if (v.get(object) != simdjson::SUCCESS) return {};  // kind was checked by the caller
    for (simdjson::dom::key_value_pair kv : object) {
      ORV_TRY(f(kv.key, kv.value));
    }
    return {};
  }
  // Calls f for the elements in order until one fails. A value that is not an array gives success
  // without a single call, so callers test the kind first.
  template <typename F>
  static Status for_each_element(const Value& v, F&& f) {
    simdjson::dom::array array;
    if (v.get(array) != simdjson::SUCCESS) return {};
    for (simdjson::dom::element e : array) ORV_TRY(f(e));
    return {};
  }
  static size_t size_hint(const Value& v) {
    // The tape saturates large counts; it is only a reservation hint.
    simdjson::dom::array array;
    if (v.get(array) != simdjson::SUCCESS) return 0;
    return array.size();
  }
};

// Adapter over nlohmann trees. get<T>() throws on a value of the wrong type and converts freely
// between number types, so here too kind() must come before the getters. Objects iterate in key
// order and not in text order, so with two bad members the one whose key sorts first is reported.
struct TreeAdapter {
  using Value = nlohmann::json;

  static Kind kind(const Value& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::array: return Kind::kArray;
      case nlohmann::json::value_t::object: return Kind::kObject;
      case nlohmann::json::value_t::number_unsigned: return Kind::kUnsigned;
      case nlohmann::json::value_t::number_integer:
        // A tree built in code can hold a non-negative number as number_integer, for example
        // json(5) from an int, so the sign is tested here as well.
        return v.get<int64_t>() < 0 ? Kind::kNegative : Kind::kUnsigned;
      case nlohmann::json::value_t::number_float: return Kind::kFloat;
      case nlohmann::json::value_t::string: return Kind::kString;
      case nlohmann::json::value_t::boolean: return Kind::kBool;
      case nlohmann::json::value_t::null: return Kind::kNull;
      default: return Kind::kOther;
    }
  }
  static uint64_t as_unsigned(const Value& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    return static_cast<uint64_t>(v.get<int64_t>());
  }
  static int64_t as_negative(const Value& v) { return v.get<int64_t>(); }
  static double as_float(const Value& v) { return v.get<double>(); }
  // The view points into the tree's own string and is valid only while that value lives unchanged.
  static std::string_view as_string(const Value& v) {
    return v.get_ref<const nlohmann::json::string_t&>();
  }
  static bool as_bool(const Value& v) { return v.get<bool>(); }

  template <typename F>
  static Status for_each_member(const Value& v, F&& f) {
    for (auto it = v.begin(); it != v.end(); ++it) ORV_TRY(f(std::string_view(it.key()), *it));
    return {};
  }
  template <typename F>
  static Status for_each_element(const Value& v, F&& f) {
    for (const Value& e : v) ORV_TRY(f(e));
    return {};
  }
  static size_t size_hint(const Value& v) { return v.size(); }
};

// Words the "what was found" half of a type error. It asks kind() first and then calls just the
// getter that fits, as the adapters require.
template <typename A>
std::string describe(const typename A::Value& v) {
  switch (A::kind(v)) {
    case Kind::kNull: return std::string(kJsonNullDescription);
    case Kind::kBool: return describe_json_bool(A::as_bool(v));
    case Kind::kUnsigned: return describe_json_unsigned(A::as_unsigned(v));
    case Kind::kNegative: return describe_json_integer(A::as_negative(v));
    case Kind::kFloat: return describe_json_float(A::as_float(v));
    case Kind::kString: return describe_json_string(A::as_string(v));
    case Kind::kArray: return std::string(kJsonArrayDescription);
    case Kind::kObject: return std::string(kJsonObjectDescription);
    case Kind::kOther: break;
  }
  // Reached only for kOther, which parsed JSON text does not produce; a binary value in an
  // nlohmann tree does.
  return "byte array";
}

// Reads an integer that must fit Int, and leaves out untouched on failure. A number of the right
// type but outside the range is an invalid value: 256 or -1 for a u8. Anything else is an invalid
// type, and that includes 1.0, because a float is refused even when it is whole.
template <typename A, typename Int>
Status read_uint(const typename A::Value& v, Int& out, std::string_view type_name) {
  Kind k = A::kind(v);
  if (k == Kind::kUnsigned) {
    uint64_t x = A::as_unsigned(v);
    if (x > std::numeric_limits<Int>::max())
      return Error(json_invalid_value(describe_json_unsigned(x), type_name));
    out = static_cast<Int>(x);
    return {};
  }
  if (k == Kind::kNegative)
    return Error(json_invalid_value(describe_json_integer(A::as_negative(v)), type_name));
  return Error(json_invalid_type(describe<A>(v), type_name));
}

template <typename A>
Status read_u32(const typename A::Value& v, uint32_t& out) {
  return read_uint<A>(v, out, "u32");
}
template <typename A>
Status read_u64(const typename A::Value& v, uint64_t& out) {
  return read_uint<A>(v, out, "u64");
}

template <typename A>
Status read_bool(const typename A::Value& v, bool& out) {
  if (A::kind(v) != Kind::kBool) return Error(json_invalid_type(describe<A>(v), "a boolean"));
  out = A::as_bool(v);
  return {};
}

template <typename A>
Status read_string(const typename A::Value& v, std::string& out) {
  if (A::kind(v) != Kind::kString) return Error(json_invalid_type(describe<A>(v), "a string"));
  // Copied because the view points into the parsed document or tree, while the record has to own
  // its text.
  out = std::string(A::as_string(v));
  return {};
}

// Checks only that the value is a string; parse_hash32_hex judges the content, and its error is
// passed on as it stands, without a position.
template <typename A>
Status read_hash(const typename A::Value& v, Hash32& out) {
  if (A::kind(v) != Kind::kString) return Error(json_invalid_type(describe<A>(v), "a string"));
  ORV_ASSIGN_OR_RETURN(out, parse_hash32_hex(A::as_string(v)));
  return {};
}

// The general template is declared first so that the specialization for DomAdapter can follow it,
// ahead of the field tables that use it. The general body comes afterwards and serves the tree
// adapter.
template <typename A>
Status read_bytes(const typename A::Value& v, Bytes& out);

// Scripts are most of a block's text; read them with a tight loop and fall back to the
// general rules only to word an error.
template <>
Status read_bytes<DomAdapter>(const simdjson::dom::element& v, Bytes& out) {
  simdjson::dom::array array;
  if (v.get(array) != simdjson::SUCCESS)
    return Error(json_invalid_type(describe<DomAdapter>(v), "a sequence"));
  // Sizing the buffer once lets the loop store by index, without a growth check inside push_back
  // for each byte. Old content of out is overwritten or cut off.
  out.resize(array.size());
  size_t n = 0;
  for (simdjson::dom::element e : array) {
    int64_t x;
    // One unsigned comparison covers both ends of the range: -1 becomes 18446744073709551615 and
    // fails the test just as 256 does.
    if (e.get_int64().get(x) != simdjson::SUCCESS || static_cast<uint64_t>(x) > 255) {
      uint8_t b = 0;
      // The general rule judges the element again and supplies the error: an invalid value for
      // 256, an invalid type for "a" or 1.5. Assigning b to x gives x a defined value on the path
      // where the rule accepts the element.
      ORV_TRY(read_uint<DomAdapter>(e, b, "u8"));
      x = b;
    }
    if (n == out.size()) out.push_back(0);  // the tape's count saturates on huge arrays
    out[n++] = static_cast<uint8_t>(x);
  }
  out.resize(n);
  return {};
}

// The general form, for adapters without a specialization. The size hint only reserves memory; the
// length comes from the elements really read.
template <typename A>
Status read_bytes(const typename A::Value& v, Bytes& out) {
  if (A::kind(v) != Kind::kArray) return Error(json_invalid_type(describe<A>(v), "a sequence"));
  out.clear();
  out.reserve(A::size_hint(v));
  return A::for_each_element(v, [&](const typename A::Value& e) -> Status {
    uint8_t b = 0;
    ORV_TRY(read_uint<A>(e, b, "u8"));
    out.push_back(b);
    return {};
  });
}

// Declared ahead because read_list and the field tables call it, while its own body needs those
// tables.
template <typename A, typename R>
Status read_record(const typename A::Value& v, R& out);

// Builds each element in place at the end of the vector and fills it through a reference, which
// stays valid because nothing grows this vector during the call. After a failure the half-read
// element is still in out, so the caller has to drop the whole record.
template <typename A, typename R>
Status read_list(const typename A::Value& v, std::vector<R>& out) {
  if (A::kind(v) != Kind::kArray) return Error(json_invalid_type(describe<A>(v), "a sequence"));
  out.clear();
  out.reserve(A::size_hint(v));
  return A::for_each_element(v, [&](const typename A::Value& e) -> Status {
    out.emplace_back();
    return read_record<A>(e, out.back());
  });
}

// Field tables: the record's name and its fields in declaration order.
template <typename R>
struct FieldTable;

// In this table and those below, a field's index in kFields is at once its position in the array
// form, its bit in read_record's mask and its case in read_field. Reordering kFields means
// reordering the cases too: the check in tables_agree compares names and cannot see which member a
// case fills. The default case stands for the last field, as read_record passes only indexes below
// the field count.
template <>
struct FieldTable<BlockHeader> {
  static constexpr std::string_view kName = "BlockHeader";
  static constexpr std::array<std::string_view, 6> kFields = {
      "version", "prev_block_hash", "merkle_root", "time", "bits", "nonce"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, BlockHeader& r) {
    switch (i) {
      case 0: return read_u32<A>(v, r.version);
      case 1: return read_hash<A>(v, r.prev_block_hash);
      case 2: return read_hash<A>(v, r.merkle_root);
      case 3: return read_u32<A>(v, r.time);
      case 4: return read_u32<A>(v, r.bits);
      default: return read_u32<A>(v, r.nonce);
    }
  }
};

template <>
struct FieldTable<Block> {
  static constexpr std::string_view kName = "Block";
  static constexpr std::array<std::string_view, 2> kFields = {"header", "transactions"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, Block& r) {
    if (i == 0) return read_record<A>(v, r.header);
    // Filled in place through edit(), so no temporary vector is needed.
    return read_list<A>(v, r.transactions.edit());
  }
};

// Only form and number ranges are checked here. Empty inputs or outputs lists are accepted, so
// rules about a transaction's content belong to the code that uses the record.
template <>
struct FieldTable<Transaction> {
  static constexpr std::string_view kName = "Transaction";
  static constexpr std::array<std::string_view, 4> kFields = {"version", "inputs", "outputs",
                                                              "locktime"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, Transaction& r) {
    switch (i) {
      case 0: return read_u32<A>(v, r.version);
      case 1: return read_list<A>(v, r.inputs);
      case 2: return read_list<A>(v, r.outputs);
      default: return read_u32<A>(v, r.locktime);
    }
  }
};

template <>
struct FieldTable<TxIn> {
  static constexpr std::string_view kName = "TxIn";
  static constexpr std::array<std::string_view, 3> kFields = {"previous_output",
                                                              "signature_script", "sequence"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, TxIn& r) {
    switch (i) {
      case 0: return read_record<A>(v, r.previous_output);
      case 1: return read_bytes<A>(v, r.signature_script);
      default: return read_u32<A>(v, r.sequence);
    }
  }
};

template <>
struct FieldTable<TxOut> {
  static constexpr std::string_view kName = "TxOut";
  static constexpr std::array<std::string_view, 2> kFields = {"value", "script_pubkey"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, TxOut& r) {
    // The value may use the full 64-bit range; no upper limit on amounts is applied here.
    if (i == 0) return read_u64<A>(v, r.value);
    return read_bytes<A>(v, r.script_pubkey);
  }
};

template <>
struct FieldTable<OutPoint> {
  static constexpr std::string_view kName = "OutPoint";
  static constexpr std::array<std::string_view, 2> kFields = {"txid", "vout"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, OutPoint& r) {
    if (i == 0) return read_hash<A>(v, r.txid);
    return read_u32<A>(v, r.vout);
  }
};

template <>
struct FieldTable<CoinRecord> {
  static constexpr std::string_view kName = "CoinRecord";
  static constexpr std::array<std::string_view, 3> kFields = {"tx_out", "height", "is_coinbase"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, CoinRecord& r) {
    switch (i) {
      case 0: return read_record<A>(v, r.tx_out);
      case 1: return read_u32<A>(v, r.height);
      // Takes only true or false; the numbers 0 and 1 are refused as an invalid type.
      default: return read_bool<A>(v, r.is_coinbase);
    }
  }
};

template <>
struct FieldTable<PersistedUtxo> {
  static constexpr std::string_view kName = "PersistedUtxo";
  static constexpr std::array<std::string_view, 2> kFields = {"outpoint", "coin"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, PersistedUtxo& r) {
    if (i == 0) return read_record<A>(v, r.outpoint);
    return read_record<A>(v, r.coin);
  }
};

// Unlike the hashes in the other records, hash is plain text here: read_string accepts any string,
// without checking its length or digits and without comparing it with the header.
template <>
struct FieldTable<IndexedHeader> {
  static constexpr std::string_view kName = "IndexedHeader";
  static constexpr std::array<std::string_view, 3> kFields = {"height", "hash", "header"};
  template <typename A>
  static Status read_field(size_t i, const typename A::Value& v, IndexedHeader& r) {
    switch (i) {
      case 0: return read_u32<A>(v, r.height);
      case 1: return read_string<A>(v, r.hash);
      default: return read_record<A>(v, r.header);
    }
  }
};

// Fills a record from either form. For an OutPoint, an object with vout before txid and an array
// holding txid and then vout give the same result. All fields are required in both forms, and the
// first error ends the reading with out partly filled.
template <typename A, typename R>
Status read_record(const typename A::Value& v, R& out) {
  using S = FieldTable<R>;
  constexpr size_t n_fields = S::kFields.size();
  Kind k = A::kind(v);
  if (k == Kind::kObject) {
    // Bit i is set once field i has been met. With version and nonce of a BlockHeader read, the
    // mask is 1 + 32 = 33. The largest table has six fields, well within 32 bits; a table of more
    // than 32 would need a wider mask.
    uint32_t seen = 0;
    ORV_TRY(A::for_each_member(v, [&](std::string_view key, const typename A::Value& e) -> Status {
      size_t i = 0;
      while (i < n_fields && S::kFields[i] != key) ++i;
      // Success without touching e is what skips an unknown member. Such a key may also repeat,
      // since it has no bit in the mask.
      if (i == n_fields) return {};
      // Tested before the value is read, so a second occurrence is refused even if it equals the
      // first and cannot overwrite it.
      if (seen & (1u << i)) return Error(json_duplicate_field(S::kFields[i]));
      seen |= 1u << i;
      return S::template read_field<A>(i, e, out);
    }));
    // Runs after all members present have been read, so a bad value is reported ahead of a missing
    // field. Among several missing fields, the first in declaration order is named.
    for (size_t i = 0; i < n_fields; ++i) {
      if (!(seen & (1u << i))) return Error(json_missing_field(S::kFields[i]));
    }
    return {};
  }
  if (k == Kind::kArray) {
    size_t count = 0;
    ORV_TRY(A::for_each_element(v, [&](const typename A::Value& e) -> Status {
      size_t i = count++;
      // Refuses the first surplus element without looking at its value, and keeps the index passed
      // to read_field within the table.
      if (i >= n_fields) return Error("trailing characters");
      return S::template read_field<A>(i, e, out);
    }));
    // Surplus elements have already returned an error, so a mismatch here means too few. An
    // OutPoint given as an array of one element reports length 1 against "struct OutPoint with 2
    // elements".
    if (count != n_fields)
      return Error(json_invalid_length(
          count, fmt::format("struct {} with {} elements", S::kName, n_fields)));
    return {};
  }
  return Error(json_invalid_type(describe<A>(v), fmt::format("struct {}", S::kName)));
}

// Compares the fast table with the strict one at compile time: record name, field count, then
// field names in order. The sizes are compared first so that the loop stays inside both arrays.
template <typename R>
constexpr bool tables_agree() {
  const auto& fast = FieldTable<R>::kFields;
  const auto& strict = JsonRecord<R>::kFields;
  if (fast.size() != strict.size() || FieldTable<R>::kName != JsonRecord<R>::kName) return false;
  for (size_t i = 0; i < fast.size(); ++i) {
    if (fast[i] != strict[i].name) return false;
  }
  return true;
}
// A field added to one table alone stops the build here. Otherwise the fast path and the strict
// reader could disagree about which texts are valid. A new record type has to be added to this
// list to be covered.
static_assert(tables_agree<BlockHeader>() && tables_agree<Block>() &&
              tables_agree<Transaction>() && tables_agree<TxIn>() && tables_agree<TxOut>() &&
              tables_agree<OutPoint>() && tables_agree<CoinRecord>() &&
              tables_agree<PersistedUtxo>() && tables_agree<IndexedHeader>());

// Reads into a local record, so a caller gets a complete record or an error and never a
// half-filled one.
template <typename A, typename R>
Result<R> read_top(const typename A::Value& v) {
  R out;
  ORV_TRY(read_record<A>(v, out));
  return out;
}

// The public header states the depth as a plain number so that it need not include simdjson; this
// keeps that number equal to the library's default limit.
static_assert(kMaxJsonDepth == simdjson::DEFAULT_MAX_DEPTH);

Error parse_error(simdjson::error_code code) {
  return Error(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
}

}  // namespace

std::string describe_json_value(simdjson::dom::element value) {
  return describe<DomAdapter>(value);
}

// Works on an element alone, without the text it came from, so there is no second reading by the
// strict reader and errors carry no position.
template <typename Record>
Result<Record> record_from_simdjson(simdjson::dom::element value) {
  return read_top<DomAdapter, Record>(value);
}

// Tries three readers, from the narrowest to the most general. Compact text in the expected member
// order is taken by the scanner; a refusal there says nothing about validity, and indented text
// simply goes on to the DOM. What the DOM path refuses goes to the strict reader, whose answer is
// final: it may still accept the text, for example when an unknown member nests 2000 levels deep.
template <typename Record>
Result<Record> record_from_json_text(std::string_view text) {
  if (std::optional<Record> scanned = scanned_compact_record<Record>(text)) {
    return std::move(*scanned);
  }
  // The record is built inside the callback because root refers to the parsed document. The
  // finished record owns its strings and bytes and needs the document no longer. An error from
  // this step only signals that the strict reader must run; its text is dropped.
  Result<Record> fast =
      with_json_dom(text, [](simdjson::error_code code, simdjson::dom::element root) {
        return code != simdjson::SUCCESS ? Result<Record>(parse_error(code))
                                         : read_top<DomAdapter, Record>(root);
      });
  if (fast.ok()) return fast;
  // The fast path only knows that something is wrong; the strict reader says what and where,
  // and reads what lies beyond the fast parser's depth.
  return read_json_document<Record>(text);
}

template <typename Record>
Result<Record> record_from_json_text_streamed(std::string_view text) {
  return read_json_document<Record>(text);
}

// Takes everything from the stream's current position to its end into memory before parsing, so
// the stream cannot hold further data after the JSON value.
template <typename Record>
Result<Record> record_from_json_stream(std::istream& in) {
  std::string text;
  try {
    // These iterators read the stream's buffer directly, so white space is kept and an exception
    // thrown by the buffer surfaces here.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    return Error(fmt::format("failed to read JSON: {}", e.what()));
  }
  if (in.bad()) return Error("failed to read JSON: stream read error");
  return record_from_json_text<Record>(text);
}

// A tree has no text to read again, so errors come straight from read_record without a position.
// The duplicate check cannot fire for a tree, whose objects hold a key once.
template <typename Record>
Result<Record> record_from_json_value(const nlohmann::json& value) {
  return read_top<TreeAdapter, Record>(value);
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here. A new record type needs its own line below.
#define ORV_INSTANTIATE_READERS(R)                                         \
  template Result<R> record_from_json_text<R>(std::string_view);          \
  template Result<R> record_from_json_text_streamed<R>(std::string_view); \
  template Result<R> record_from_json_stream<R>(std::istream&);           \
  template Result<R> record_from_json_value<R>(const nlohmann::json&);    \
  template Result<R> record_from_simdjson<R>(simdjson::dom::element);
ORV_INSTANTIATE_READERS(BlockHeader)
ORV_INSTANTIATE_READERS(Block)
ORV_INSTANTIATE_READERS(Transaction)
ORV_INSTANTIATE_READERS(TxIn)
ORV_INSTANTIATE_READERS(TxOut)
ORV_INSTANTIATE_READERS(OutPoint)
ORV_INSTANTIATE_READERS(CoinRecord)
ORV_INSTANTIATE_READERS(PersistedUtxo)
ORV_INSTANTIATE_READERS(IndexedHeader)

}  // namespace orv::chain
