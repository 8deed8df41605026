/*
 * Converts a parsed TOML document into a Config and back again, driven by one static RecordSpec
 * per section. The kSections table pairs each section key with a read and a write function
 * instantiated from that section's spec, so both directions walk the same field lists. Reading
 * goes from deserialize_config through read_config and read_record down to one typed reader per
 * field; writing goes from serialize_config_toml through write_record. Inner functions report
 * trouble as an optional Failure, empty meaning success, and the public functions turn it into an
 * Error. The readers fill a local copy and assign it to the output only once everything has been
 * read.
 */
#include "config/config_reader.h"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/json_errors.h"

namespace orv::config {

namespace {

// A reading failure before it is rendered: where it happened and the key path to it.
struct Failure {
  // Complete wording of the problem, without position or path; the public functions add those.
  std::string message;
  // Place in the source text. Write failures leave it default-constructed, because there is no
  // source text to point into.
  SourceSpan span;
  // Dotted key path such as "rpc.bind". It is empty when a whole section is missing, since no key
  // inside the file is involved.
  std::string path;
};
using ReadStatus = std::optional<Failure>;

// How a found value is named in "invalid type" messages.
std::string describe(const TomlValue& value) {
  // No default label, so the line after the switch serves only a kind outside the listed
  // enumerators.
  switch (value.kind) {
    case TomlValue::Kind::kTable: return std::string(kJsonObjectDescription);
    case TomlValue::Kind::kArray: return std::string(kJsonArrayDescription);
    case TomlValue::Kind::kString: return describe_json_string(value.text);
    case TomlValue::Kind::kInteger: return describe_json_integer(value.integer);
    case TomlValue::Kind::kFloat: return describe_json_float(value.floating);
    case TomlValue::Kind::kBoolean: return describe_json_bool(value.boolean);
    case TomlValue::Kind::kDateTime: return "datetime `" + value.text + "`";
  }
  return "value";
}

// Shared by the typed readers and by read_record, so a wrong kind is worded the same way at field
// and section level. The span is that of the value found, not of its key.
Failure invalid_type(const TomlValue& value, std::string_view expected, std::string path) {
  return Failure{json_invalid_type(describe(value), expected), value.span, std::move(path)};
}

// "rpc" and "bind" give "rpc.bind"; an empty prefix gives the key alone, without a leading dot.
std::string join_path(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  return std::string(prefix) + "." + std::string(key);
}

// The read_value overloads are chosen by the type of the output reference, which read_field takes
// from the record member. There is no conversion between kinds: port = "80" is not a number, and
// name = 80 is not a string.
ReadStatus read_value(const TomlValue& value, const std::string& path, std::string& out) {
  if (value.kind != TomlValue::Kind::kString) return invalid_type(value, "a string", path);
  out = value.text;
  return std::nullopt;
}

ReadStatus read_value(const TomlValue& value, const std::string& path, bool& out) {
  if (value.kind != TomlValue::Kind::kBoolean) return invalid_type(value, "a boolean", path);
  out = value.boolean;
  return std::nullopt;
}

// Reads a list of strings. An element of another kind fails the whole list; the failure carries
// the element's own span but the path of the list, as no index is added.
ReadStatus read_value(const TomlValue& value, const std::string& path,
                      std::vector<std::string>& out) {
  if (value.kind != TomlValue::Kind::kArray) return invalid_type(value, "a sequence", path);
  // Collected aside so that a failure at a later element leaves the output list as it was.
  std::vector<std::string> texts;
  texts.reserve(value.elements.size());
  for (const TomlValue& element : value.elements) {
    std::string text;
    if (auto failure = read_value(element, path, text)) return failure;
    texts.push_back(std::move(text));
  }
  out = std::move(texts);
  return std::nullopt;
}

// Reads an integer into a member of width T. The name is only the type's label in messages, so the
// caller must pass the one that fits T. A wrong kind gives an "invalid type" failure, a number
// outside the range an "invalid value" failure.
template <typename T>
ReadStatus read_unsigned(const TomlValue& value, const std::string& path, std::string_view name,
                         T& out) {
  if (value.kind != TomlValue::Kind::kInteger) return invalid_type(value, name, path);
  // The sign is tested first because casting a negative number to uint64_t wraps: -1 would become
  // the largest u64 and pass the upper check when T is uint64_t. For uint8_t, 255 is accepted,
  // while 256 > 255 is refused. With T as uint64_t the upper check cannot fail, since the source
  // is a signed 64-bit number.
  if (value.integer < 0 ||
      static_cast<uint64_t>(value.integer) > std::numeric_limits<T>::max()) {
    return Failure{json_invalid_value(describe(value), name), value.span, path};
  }
  out = static_cast<T>(value.integer);
  return std::nullopt;
}

// A pointer to one member of the record, tagged by the member's type. Both read_field and
// write_record visit it, so a new member type needs an alternative here and a branch that handles
// it in each of them.
template <typename Rec>
using Member = std::variant<std::string Rec::*, std::vector<std::string> Rec::*, bool Rec::*,
                            uint8_t Rec::*, uint16_t Rec::*, uint32_t Rec::*, uint64_t Rec::*>;

template <typename Rec>
struct Field {
  // Compared byte for byte with the file's key and written back without quotes, so it has to be a
  // valid TOML bare key. Only the pointer is kept; the tables use string literals, which live for
  // the whole program.
  const char* key;
  Member<Rec> member;
  bool is_count;  // a size or limit: same storage as u64, named "usize" in messages
  // Consulted when reading only; write_record emits the key either way.
  bool required;
};

// Describes a required field. The variant alternative follows from the member's declared type, so
// changing that type in the record changes the accepted range and the name in messages without
// touching the table.
template <typename Rec, typename M>
Field<Rec> key(const char* name, M Rec::*member) {
  return Field<Rec>{name, Member<Rec>(member), false, true};
}
// Accepts uint64_t members only, so a size stored in a narrower type does not compile here.
template <typename Rec>
Field<Rec> count(const char* name, uint64_t Rec::*member) {
  return Field<Rec>{name, Member<Rec>(member), true, true};
}
// A key that keeps the record's built-in value when it is absent.
template <typename Rec>
Field<Rec> optional(Field<Rec> field) {
  field.required = false;
  return field;
}

// The order of fields is part of the format: it gives the position of each value when a section is
// written as an array, the order in which missing keys are looked for, and the order of output.
// Inserting a field in the middle shifts the meaning of existing arrays.
template <typename Rec>
struct RecordSpec {
  const char* record_name;  // named in "expected struct ..." messages
  // Must equal the section's key in kSections. Reading matches sections by that key, while
  // write_record prints this one as the header, so a difference would break reading the output
  // back.
  const char* table;        // the section's key, first element of every path
  std::vector<Field<Rec>> fields;
  // Copied as the starting record of every read. Required fields start from it too, but a
  // successful read has overwritten all of them.
  Rec built_in;  // the values of the optional keys
};

// Reads one value into the member the field points to. Visiting the variant turns the stored
// pointer back into its real type, and the branches then pick the reader and the label at compile
// time.
template <typename Rec>
ReadStatus read_field(const Field<Rec>& field, const TomlValue& value, const std::string& path,
                      Rec& record) {
  return std::visit(
      [&](auto member) -> ReadStatus {
        auto& target = record.*member;
        using T = std::remove_reference_t<decltype(target)>;
        // The choice has to be if constexpr: the lambda is instantiated for each member type, and
        // a plain if would also have to compile read_unsigned for strings and lists.
        if constexpr (std::is_same_v<T, uint8_t>) {
          return read_unsigned(value, path, "u8", target);
        } else if constexpr (std::is_same_v<T, uint16_t>) {
          return read_unsigned(value, path, "u16", target);
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          return read_unsigned(value, path, "u32", target);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Only the label differs here. A count and a plain uint64_t share the same range check,
          // yet a bad value is reported as "usize" for one and "u64" for the other.
          return read_unsigned(value, path, field.is_count ? "usize" : "u64", target);
        } else {
          // Strings, booleans and string lists end up here and are told apart by overload
          // resolution.
          return read_value(value, path, target);
        }
      },
      field.member);
}

// Reads one section, given either as a table matched by key or as an array matched by position.
// The first failure ends the read and leaves out unchanged. For a table, problems in the entries
// present are found in file order, and missing keys are looked for only after that.
template <typename Rec>
ReadStatus read_record(const TomlValue& value, const RecordSpec<Rec>& layout, Rec& out) {
  const std::string section_path = layout.table;
  Rec record = layout.built_in;
  const size_t n = layout.fields.size();
  if (value.kind == TomlValue::Kind::kTable) {
    // One flag per field, used both to catch a repeated key and to find the required keys that
    // never came.
    std::vector<bool> met(n, false);
    for (const TomlEntry& entry : value.entries) {
      // A linear search; reaching n means the key belongs to no field.
      size_t i = 0;
      while (i < n && entry.key != layout.fields[i].key) ++i;
      // The skip comes before the duplicate check, so an unknown key that appears twice raises
      // nothing.
      if (i == n) continue;  // unknown keys are ignored with their values
      const std::string path = join_path(section_path, entry.key);
      // Tested before the value is read, so a repeated key is reported as a duplicate even if its
      // second value also has the wrong type.
      if (met[i]) {
        return Failure{json_duplicate_field(entry.key), entry.key_span, path};
      }
      met[i] = true;
      if (auto failure = read_field(layout.fields[i], entry.value, path, record)) return failure;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!met[i] && layout.fields[i].required) {
        // Points at the whole section and carries the section's path, because the absent key has
        // no place of its own; the message names it.
        return Failure{json_missing_field(layout.fields[i].key), value.span, section_path};
      }
    }
  } else if (value.kind == TomlValue::Kind::kArray) {
    // Positions count optional fields as well, so one can be left out only by ending the array
    // before it. A p2p array of 11 values is accepted, since only its last two fields are
    // optional. Elements beyond the last field are not looked at.
    for (size_t i = 0; i < n; ++i) {
      if (i < value.elements.size()) {
        // The path uses the field's key, not the index, so array and table input report the same
        // path for the same setting.
        const std::string path = join_path(section_path, layout.fields[i].key);
        if (auto failure = read_field(layout.fields[i], value.elements[i], path, record)) {
          return failure;
        }
      } else if (layout.fields[i].required) {
        // The number reported is the index of the first required field without an element. A
        // network array of two values stops at i = 2 and expects "struct NetworkSettings with 4
        // elements"; the singular form serves records with one field, such as NodeSettings.
        return Failure{json_invalid_length(i, fmt::format("struct {} with {} element{}",
                                                          layout.record_name, n, n == 1 ? "" : "s")),
                       value.span, section_path};
      }
    }
  } else {
    return invalid_type(value, std::string("struct ") + layout.record_name, section_path);
  }
  out = std::move(record);
  return std::nullopt;
}

// --- Writing: the same tables, back to TOML text. ---

// A TOML basic string: quotes, backslashes and control characters escaped, everything else
// (UTF-8 included) as it stands.
void append_toml_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Plain char may be signed, which would make UTF-8 bytes negative: 0xC3 would be -61, fall
    // below 0x20 and be escaped. The unsigned copy keeps such bytes on the pass-through branch.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// A TOML integer is signed 64-bit: a larger unsigned value could not be read back, so it is
// refused here rather than written as a file the loader turns down.
template <typename T>
ReadStatus append_unsigned(std::string& out, T value, const std::string& path) {
  // The limit is 9223372036854775807. Narrower types always pass; only a uint64_t member can
  // exceed it.
  if (static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Failure{fmt::format("{} is larger than a TOML integer can hold", value), {}, path};
  }
  out += fmt::format("{}", value);
  return std::nullopt;
}

// Appends the section header and one "key = value" line per field, optional ones included, so that
// reading the text back does not depend on built-in values. On failure out already holds the
// header and the unfinished line, so the caller must discard it.
template <typename Rec>
ReadStatus write_record(const Rec& record, const RecordSpec<Rec>& layout, std::string& out) {
  out += fmt::format("[{}]\n", layout.table);
  for (const Field<Rec>& field : layout.fields) {
    const std::string path = join_path(layout.table, field.key);
    out += field.key;
    out += " = ";
    ReadStatus status = std::visit(
        [&](auto member) -> ReadStatus {
          const auto& value = record.*member;
          using T = std::remove_cv_t<std::remove_reference_t<decltype(value)>>;
          if constexpr (std::is_same_v<T, std::string>) {
            append_toml_string(out, value);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            out += '[';
            for (size_t i = 0; i < value.size(); ++i) {
              if (i > 0) out += ", ";
              append_toml_string(out, value[i]);
            }
            out += ']';
          } else if constexpr (std::is_same_v<T, bool>) {
            out += value ? "true" : "false";
          } else {
            // The only branch that can fail. Sizes need no separate case here, as is_count affects
            // messages alone.
            return append_unsigned(out, value, path);
          }
          return std::nullopt;
        },
        field.member);
    // Checked before the line end is added; the first value that cannot be written stops the
    // section.
    if (status) return status;
    out += '\n';
  }
  return std::nullopt;
}

// --- The fifteen records, keys in declaration order. ---

const RecordSpec<NetworkSettings>& network_spec() {
  using R = NetworkSettings;
  // Built on the first call and shared from then on. The other spec functions work the same way,
  // which lets kSections hold plain function pointers without depending on the order in which
  // static objects are set up.
  static const RecordSpec<R> layout{"NetworkSettings", "network",
                                  {key("name", &R::name), key("magic", &R::magic),
                                   key("default_port", &R::default_port),
                                   key("address_prefix", &R::address_prefix)},
                                  R{}};
  return layout;
}

const RecordSpec<NodeSettings>& node_spec() {
  using R = NodeSettings;
  static const RecordSpec<R> layout{"NodeSettings", "node", {key("data_dir", &R::data_dir)}, R{}};
  return layout;
}

const RecordSpec<P2PSettings>& p2p_spec() {
  using R = P2PSettings;
  // The two optional fields stand last, so shorter arrays still read. Their values when absent are
  // whatever a value-initialised P2PSettings holds.
  static const RecordSpec<R> layout{
      "P2PSettings",
      "p2p",
      {key("enabled", &R::enabled), key("bind", &R::bind),
       key("advertise_addr", &R::advertise_addr),
       count("max_inbound_peers", &R::max_inbound_peers),
       count("max_outbound_peers", &R::max_outbound_peers),
       count("max_message_bytes", &R::max_message_bytes),
       count("max_blocks_per_message", &R::max_blocks_per_message),
       key("max_peer_errors", &R::max_peer_errors),
       key("connect_interval_secs", &R::connect_interval_secs), key("peer_file", &R::peer_file),
       key("bootnodes", &R::bootnodes),
       optional(key("public_probe_addr", &R::public_probe_addr)),
       optional(count("max_inbound_per_address", &R::max_inbound_per_address))},
      R{}};
  return layout;
}

// Values for the rpc keys a file may leave out. The fields enabled and bind are not set here
// because the table requires them. A key made optional in rpc_spec needs its value added here.
RpcSettings rpc_built_in() {
  RpcSettings r;
  r.auth_token = "";
  r.auth_token_file = "";
  r.allow_remote = false;
  r.allowed_cidrs = {};
  r.max_connections = 64;
  r.max_requests_per_minute = 600;
  r.max_header_bytes = 16384;
  // 2 * 1024 * 1024 bytes, that is 2 MiB; the header limit above is 16 KiB.
  r.max_body_bytes = 2097152;
  r.read_timeout_secs = 5;
  r.write_timeout_secs = 15;
  r.job_ttl_secs = 90;
  r.max_cached_jobs = 256;
  r.max_template_batch = 32;
  return r;
}

const RecordSpec<RpcSettings>& rpc_spec() {
  using R = RpcSettings;
  // Only the first two keys are required, so a two-element array is a complete rpc section and the
  // other thirteen settings come from rpc_built_in.
  static const RecordSpec<R> layout{
      "RpcSettings",
      "rpc",
      {key("enabled", &R::enabled), key("bind", &R::bind),
       optional(key("auth_token", &R::auth_token)),
       optional(key("auth_token_file", &R::auth_token_file)),
       optional(key("allow_remote", &R::allow_remote)),
       optional(key("allowed_cidrs", &R::allowed_cidrs)),
       optional(count("max_connections", &R::max_connections)),
       optional(key("max_requests_per_minute", &R::max_requests_per_minute)),
       optional(count("max_header_bytes", &R::max_header_bytes)),
       optional(count("max_body_bytes", &R::max_body_bytes)),
       optional(key("read_timeout_secs", &R::read_timeout_secs)),
       optional(key("write_timeout_secs", &R::write_timeout_secs)),
       optional(key("job_ttl_secs", &R::job_ttl_secs)),
       optional(count("max_cached_jobs", &R::max_cached_jobs)),
       optional(count("max_template_batch", &R::max_template_batch))},
      rpc_built_in()};
  return layout;
}

const RecordSpec<MempoolSettings>& mempool_spec() {
  using R = MempoolSettings;
  // As a count, max_transactions = -1 is reported against "usize".
  static const RecordSpec<R> layout{"MempoolSettings",
                                  "mempool",
                                  {count("max_transactions", &R::max_transactions),
                                   key("min_relay_fee_atoms", &R::min_relay_fee_atoms)},
                                  R{}};
  return layout;
}

const RecordSpec<MiningSettings>& mining_spec() {
  using R = MiningSettings;
  static const RecordSpec<R> layout{
      "MiningSettings",
      "mining",
      {key("enabled", &R::enabled), count("threads", &R::threads),
       key("duty_cycle_percent", &R::duty_cycle_percent),
       key("miner_address", &R::miner_address), key("auto_mine_mempool", &R::auto_mine_mempool)},
      R{}};
  return layout;
}

const RecordSpec<WalletSettings>& wallet_spec() {
  using R = WalletSettings;
  static const RecordSpec<R> layout{
      "WalletSettings", "wallet", {key("plaintext_keys_allowed", &R::plaintext_keys_allowed)},
      R{}};
  return layout;
}

const RecordSpec<ConsensusSettings>& consensus_spec() {
  using R = ConsensusSettings;
  // Every key is required, so nothing from the built-in record survives a successful read: a file
  // has to spell out all the consensus parameters.
  static const RecordSpec<R> layout{
      "ConsensusSettings",
      "consensus",
      {key("version", &R::version), key("max_money_atoms", &R::max_money_atoms),
       key("subsidy_halving_interval", &R::subsidy_halving_interval),
       key("initial_subsidy_atoms", &R::initial_subsidy_atoms),
       key("coinbase_maturity", &R::coinbase_maturity),
       key("target_spacing_secs", &R::target_spacing_secs),
       key("difficulty_adjustment_interval", &R::difficulty_adjustment_interval),
       key("difficulty_max_adjustment_factor", &R::difficulty_max_adjustment_factor),
       key("max_future_time_secs", &R::max_future_time_secs),
       count("max_block_transactions", &R::max_block_transactions),
       key("pow_bits", &R::pow_bits), key("genesis_time", &R::genesis_time),
       key("genesis_bits", &R::genesis_bits), key("genesis_nonce", &R::genesis_nonce)},
      R{}};
  return layout;
}

const RecordSpec<FeatureSettings>& features_spec() {
  using R = FeatureSettings;
  // Both keys must be present even on mainnet, where apply_consensus_overrides sets
  // pooled_mining_enabled to true whatever the file says.
  static const RecordSpec<R> layout{"FeatureSettings",
                                  "features",
                                  {key("pooled_mining_enabled", &R::pooled_mining_enabled),
                                   key("vuk_native_coin_enabled", &R::vuk_native_coin_enabled)},
                                  R{}};
  return layout;
}

// Supplies the height for a file that leaves out miner_split_activation_height. For a network
// named "mainnet", apply_consensus_overrides replaces it with 8305.
OnsSettings ons_built_in() {
  OnsSettings r;
  r.miner_split_activation_height = kUnscheduledHeight;
  return r;
}

const RecordSpec<OnsSettings>& ons_spec() {
  using R = OnsSettings;
  // The optional height sits third, in the middle of the list. An array therefore cannot skip it:
  // a value meant for max_label_chars in third place would be read as the height.
  static const RecordSpec<R> layout{
      "OnsSettings",
      "ons",
      {key("enabled", &R::enabled), key("activation_height", &R::activation_height),
       optional(key("miner_split_activation_height", &R::miner_split_activation_height)),
       key("max_label_chars", &R::max_label_chars),
       key("marker_output_atoms", &R::marker_output_atoms),
       key("base_registration_atoms", &R::base_registration_atoms),
       key("price_coefficient_atoms", &R::price_coefficient_atoms),
       key("protocol_address", &R::protocol_address),
       key("protocol_name", &R::protocol_name)},
      ons_built_in()};
  return layout;
}

// Applies when the vuk section is present but lacks conversion_activation_height. If the whole
// section is absent, read_config uses default_vuk_settings instead, so the two sources have to be
// kept in step by hand.
VukSettings vuk_built_in() {
  VukSettings r;
  r.conversion_activation_height = kUnscheduledHeight;
  return r;
}

const RecordSpec<VukSettings>& vuk_spec() {
  using R = VukSettings;
  static const RecordSpec<R> layout{
      "VukSettings",
      "vuk",
      {key("enabled", &R::enabled), key("activation_height", &R::activation_height),
       optional(key("conversion_activation_height", &R::conversion_activation_height)),
       key("decimals", &R::decimals), key("total_supply_units", &R::total_supply_units),
       key("protocol_address", &R::protocol_address),
       key("marker_output_atoms", &R::marker_output_atoms),
       key("default_fee_units", &R::default_fee_units),
       key("allow_fee_in_vuk", &R::allow_fee_in_vuk), key("bridge_name", &R::bridge_name)},
      vuk_built_in()};
  return layout;
}

const RecordSpec<VukSwapSettings>& vuk_swap_spec() {
  using R = VukSwapSettings;
  // The sale totals are strings, so a file must quote them. Amounts such as
  // 85000000000000000000000000 do not fit a TOML integer.
  static const RecordSpec<R> layout{
      "VukSwapSettings",
      "vuk_swap",
      {key("enabled", &R::enabled), key("activation_height", &R::activation_height),
       key("marker_output_atoms", &R::marker_output_atoms),
       key("sale_total_units", &R::sale_total_units),
       key("sale_batch_units", &R::sale_batch_units),
       key("sale_start_price_atoms_per_vuk", &R::sale_start_price_atoms_per_vuk),
       key("sale_step_price_atoms_per_vuk", &R::sale_step_price_atoms_per_vuk),
       key("protocol_fee_bps", &R::protocol_fee_bps)},
      R{}};
  return layout;
}

const RecordSpec<PoolsSettings>& pools_spec() {
  using R = PoolsSettings;
  // share_target_bits is text as well: "0x1e00ffff" in quotes is accepted, while the bare
  // hexadecimal integer is refused as the wrong type.
  static const RecordSpec<R> layout{
      "PoolsSettings",
      "pools",
      {key("enabled", &R::enabled), key("activation_height", &R::activation_height),
       key("protocol_name", &R::protocol_name), key("protocol_address", &R::protocol_address),
       key("max_name_chars", &R::max_name_chars), count("max_name_bytes", &R::max_name_bytes),
       key("marker_output_atoms", &R::marker_output_atoms),
       key("base_create_atoms", &R::base_create_atoms),
       key("base_capacity_slots", &R::base_capacity_slots),
       key("capacity_step_atoms", &R::capacity_step_atoms),
       key("capacity_step_slots", &R::capacity_step_slots),
       key("max_capacity_slots", &R::max_capacity_slots),
       key("max_active_pools", &R::max_active_pools),
       key("max_commission_bps", &R::max_commission_bps),
       key("share_window_blocks", &R::share_window_blocks),
       key("share_target_bits", &R::share_target_bits),
       count("max_share_txs_per_block", &R::max_share_txs_per_block),
       key("share_stale_blocks", &R::share_stale_blocks)},
      R{}};
  return layout;
}

const RecordSpec<LibrarySettings>& library_spec() {
  using R = LibrarySettings;
  // The section as a whole may be left out, but none of its keys may: a [library] table with a
  // single key fails on the first missing one instead of filling the rest from the defaults.
  static const RecordSpec<R> layout{
      "LibrarySettings",
      "library",
      {key("enabled", &R::enabled), key("activation_height", &R::activation_height),
       key("marker_output_atoms", &R::marker_output_atoms),
       key("base_post_fee_atoms", &R::base_post_fee_atoms),
       key("byte_fee_atoms", &R::byte_fee_atoms), count("max_title_bytes", &R::max_title_bytes),
       count("max_category_bytes", &R::max_category_bytes),
       count("max_page_bytes", &R::max_page_bytes),
       count("max_pages_per_post", &R::max_pages_per_post),
       count("max_comment_bytes", &R::max_comment_bytes),
       count("max_comment_depth", &R::max_comment_depth)},
      R{}};
  return layout;
}

const RecordSpec<VerifiedGovernanceSettings>& verified_governance_spec() {
  using R = VerifiedGovernanceSettings;
  // The bond amounts are strings, since a value like 10000000000000000000000 exceeds 64 bits. They
  // are stored as text here, without a check that they are numbers.
  static const RecordSpec<R> layout{
      "VerifiedGovernanceSettings",
      "verified_governance",
      {key("enabled", &R::enabled), key("activation_height", &R::activation_height),
       key("marker_output_atoms", &R::marker_output_atoms),
       key("wallet_bond_units", &R::wallet_bond_units),
       key("pool_bond_units", &R::pool_bond_units),
       key("moderator_bond_units", &R::moderator_bond_units),
       key("report_bond_units", &R::report_bond_units),
       key("appeal_bond_units", &R::appeal_bond_units),
       key("min_lock_blocks", &R::min_lock_blocks),
       key("max_avatar_bytes", &R::max_avatar_bytes),
       count("max_display_name_bytes", &R::max_display_name_bytes),
       count("max_avatar_ref_bytes", &R::max_avatar_ref_bytes),
       count("max_evidence_ref_bytes", &R::max_evidence_ref_bytes),
       count("max_active_reports", &R::max_active_reports),
       key("appeal_window_blocks", &R::appeal_window_blocks),
       key("max_initial_slash_bps", &R::max_initial_slash_bps)},
      R{}};
  return layout;
}

// Reads one section on its own and renders any failure. The value must come from the same
// document, because its span is resolved against doc.source.
template <typename Rec>
Result<Rec> read_section(const TomlDocument& doc, const TomlValue& value,
                         const RecordSpec<Rec>& layout) {
  Rec record;
  if (auto failure = read_record(value, layout, record)) {
    return Error(render_toml_error(doc.source, failure->span, failure->message, failure->path));
  }
  return record;
}

// The top level: one entry per section, in the record's declaration order.
struct Section {
  // Matched against the top-level keys of the file; the same text must stand as table in the
  // section's spec.
  const char* key;
  bool required;  // an absent optional section takes its built-in record
  ReadStatus (*read)(const TomlValue& value, Config& config);
  ReadStatus (*write)(const Config& config, std::string& out);
};

// Binds a spec function and a Config member at compile time, which gives every section the same
// plain function signature for kSections. The spec's record type must match the member's type, or
// the instantiation fails to compile.
template <auto Spec, auto Member>
ReadStatus read_into(const TomlValue& value, Config& config) {
  return read_record(value, Spec(), config.*Member);
}

template <auto Spec, auto Member>
ReadStatus write_from(const Config& config, std::string& out) {
  return write_record(config.*Member, Spec(), out);
}

// Row order matters in three ways: it is the order of output, the order in which missing sections
// are reported, and the source of the fixed indices 10 to 14 in read_config. Inserting or moving a
// row above those means changing the indices too.
const Section kSections[] = {
    {"network", true, read_into<network_spec, &Config::network>, write_from<network_spec, &Config::network>},
    {"node", true, read_into<node_spec, &Config::node>, write_from<node_spec, &Config::node>},
    {"p2p", true, read_into<p2p_spec, &Config::p2p>, write_from<p2p_spec, &Config::p2p>},
    {"rpc", true, read_into<rpc_spec, &Config::rpc>, write_from<rpc_spec, &Config::rpc>},
    {"mempool", true, read_into<mempool_spec, &Config::mempool>, write_from<mempool_spec, &Config::mempool>},
    {"mining", true, read_into<mining_spec, &Config::mining>, write_from<mining_spec, &Config::mining>},
    {"wallet", true, read_into<wallet_spec, &Config::wallet>, write_from<wallet_spec, &Config::wallet>},
    {"consensus", true, read_into<consensus_spec, &Config::consensus>, write_from<consensus_spec, &Config::consensus>},
    {"features", true, read_into<features_spec, &Config::features>, write_from<features_spec, &Config::features>},
    {"ons", true, read_into<ons_spec, &Config::ons>, write_from<ons_spec, &Config::ons>},
    {"vuk", false, read_into<vuk_spec, &Config::vuk>, write_from<vuk_spec, &Config::vuk>},
    {"vuk_swap", false, read_into<vuk_swap_spec, &Config::vuk_swap>, write_from<vuk_swap_spec, &Config::vuk_swap>},
    {"pools", false, read_into<pools_spec, &Config::pools>, write_from<pools_spec, &Config::pools>},
    {"library", false, read_into<library_spec, &Config::library>, write_from<library_spec, &Config::library>},
    {"verified_governance", false, read_into<verified_governance_spec, &Config::verified_governance>, write_from<verified_governance_spec, &Config::verified_governance>},
};
constexpr size_t kSectionCount = sizeof(kSections) / sizeof(kSections[0]);

// Reads the sections present in file order, then looks for missing ones. A bad value in any known
// section is therefore reported before an absent section, and out is assigned only after full
// success.
ReadStatus read_config(const TomlValue& root, Config& out) {
  Config config;
  bool met[kSectionCount] = {};
  for (const TomlEntry& entry : root.entries) {
    size_t i = 0;
    while (i < kSectionCount && entry.key != kSections[i].key) ++i;
    if (i == kSectionCount) continue;  // unknown tables are ignored
    if (met[i]) {
      return Failure{json_duplicate_field(entry.key), entry.key_span, entry.key};
    }
    met[i] = true;
    if (auto failure = kSections[i].read(entry.value, config)) return failure;
  }
  for (size_t i = 0; i < kSectionCount; ++i) {
    if (!met[i] && kSections[i].required) {
      // The first missing section in table order is reported against the whole document, with an
      // empty path.
      return Failure{json_missing_field(kSections[i].key), root.span, ""};
    }
  }
  // The indices are rows of kSections: 10 is vuk and 14 is verified_governance, the rows marked as
  // not required. A new optional section needs its own line here, or its absence would leave the
  // member as Config's constructor made it.
  if (!met[10]) config.vuk = default_vuk_settings();
  if (!met[11]) config.vuk_swap = default_vuk_swap_settings();
  if (!met[12]) config.pools = default_pools_settings();
  if (!met[13]) config.library = default_library_settings();
  if (!met[14]) config.verified_governance = default_verified_governance_settings();
  out = std::move(config);
  return std::nullopt;
}

}  // namespace

Result<Config> deserialize_config(const TomlDocument& doc) {
  Config config;
  // read_config looks only at the root's entries, so the kind has to be checked before it is
  // called.
  if (doc.root.kind != TomlValue::Kind::kTable) {
    return Error(render_toml_error(doc.source, doc.root.span,
                                   json_invalid_type(describe(doc.root), "struct Config"), ""));
  }
  if (auto failure = read_config(doc.root, config)) {
    return Error(render_toml_error(doc.source, failure->span, failure->message, failure->path));
  }
  return config;
}

// Writes the sections in kSections order. On failure the partly built text is dropped and only the
// error is returned.
Result<std::string> serialize_config_toml(const Config& config) {
  std::string out;
  for (size_t i = 0; i < kSectionCount; ++i) {
    // Puts a blank line between sections, with none before the first.
    if (i > 0) out += '\n';
    if (auto failure = kSections[i].write(config, out)) {
      // There is no source text to quote, so the message gives the path instead. With
      // max_body_bytes at 9223372036854775808 it reads "cannot write rpc.max_body_bytes:
      // 9223372036854775808 is larger than a TOML integer can hold".
      return Error(fmt::format("cannot write {}: {}", failure->path, failure->message));
    }
  }
  return out;
}

// This reader and those below differ only in the spec they pass. They follow the same rules as a
// full read, but check nothing about the other sections and apply no overrides.
Result<NetworkSettings> read_network_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, network_spec());
}
Result<NodeSettings> read_node_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, node_spec());
}
Result<P2PSettings> read_p2p_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, p2p_spec());
}
Result<RpcSettings> read_rpc_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, rpc_spec());
}
Result<MempoolSettings> read_mempool_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, mempool_spec());
}
Result<MiningSettings> read_mining_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, mining_spec());
}
Result<WalletSettings> read_wallet_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, wallet_spec());
}
Result<ConsensusSettings> read_consensus_settings(const TomlDocument& doc,
                                                  const TomlValue& value) {
  return read_section(doc, value, consensus_spec());
}
Result<FeatureSettings> read_feature_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, features_spec());
}
Result<OnsSettings> read_ons_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, ons_spec());
}
// For this and the other sections a file may omit, the defaults for an absent section are not
// applied here; the caller needs a value to pass in.
Result<VukSettings> read_vuk_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, vuk_spec());
}
Result<VukSwapSettings> read_vuk_swap_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, vuk_swap_spec());
}
Result<PoolsSettings> read_pools_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, pools_spec());
}
Result<LibrarySettings> read_library_settings(const TomlDocument& doc, const TomlValue& value) {
  return read_section(doc, value, library_spec());
}
Result<VerifiedGovernanceSettings> read_verified_governance_settings(const TomlDocument& doc,
                                                                     const TomlValue& value) {
  return read_section(doc, value, verified_governance_spec());
}

}  // namespace orv::config
