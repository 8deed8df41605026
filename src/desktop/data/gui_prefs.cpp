/*
 * Reads, writes and supplies defaults for the desktop settings, stored as JSON. One table,
 * pref_fields, ties a key to the code that reads and writes its GuiPrefs member, and both parsing
 * and serialising walk it, so the two directions agree. Parsing starts from a copy of the defaults
 * and overwrites what the text contains. A file that cannot be read or parsed is renamed aside and
 * the defaults are used. The program arguments, kept behind a mutex, provide the configuration
 * path for those defaults.
 */
#include "desktop/data/gui_prefs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>

#include "desktop/base/ui_language.h"
#include "desktop/external/external_types.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

template <size_t N>
using Names = std::array<std::string_view, N>;

// In these name tables the position is the enum's numeric value: read_enum casts the index it
// finds and enum_field indexes with the value it writes. The order must therefore follow the enum
// declarations, and a renamed entry makes files holding the old name fail to parse.
constexpr Names<3> kThemeNames = {"System", "Dark", "Light"};
constexpr Names<8> kLanguageNames = {"EnUs", "ElGr", "FrFr", "DeDe", "EsEs", "ZhCn", "JaJp", "KoKr"};
constexpr Names<2> kModeNames = {"Solo", "Pool"};
constexpr Names<2> kPeerViewNames = {"Web", "List"};
constexpr Names<8> kTypeFilterNames = {"All",     "Transfer", "Mining", "OnsRegistration",
                                       "Library", "Infusion", "Melt",   "Conversion"};
constexpr Names<6> kStatusFilterNames = {"All",       "Mempool",         "Confirmed",
                                         "Immature",  "PendingDecision", "Matured"};
constexpr Names<3> kDirectionFilterNames = {"All", "Incoming", "Outgoing"};
constexpr Names<3> kAssetFilterNames = {"All", "Orv", "Vuk"};
constexpr Names<2> kBalanceTabNames = {"Crypto", "Ons"};
constexpr Names<2> kVukTabNames = {"Coin", "Token"};
constexpr Names<3> kUsdNames = {"Usdv", "Usdt", "Usdc"};
constexpr Names<3> kEurNames = {"Eurv", "Eurc", "Eurs"};
constexpr Names<3> kGoldNames = {"Xauv", "Paxg", "Xaut"};
constexpr Names<3> kFamilyNames = {"Usd", "Eur", "Gold"};
constexpr Names<3> kProfileNames = {"RegtestLan", "Testnet", "Mainnet"};

// A variant by its exact name, or an object whose only member is that name with null.
template <typename E, size_t N>
Result<E> read_enum(JsonReader& r, const Names<N>& names) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  std::string name;
  // The object form {"Dark": null} means the same as the plain string "Dark". An empty object, a
  // value other than null or a second member is refused.
  if (kind == JsonKind::kObject) {
    ORV_TRY(r.begin_object());
    std::string_view key;
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) return r.error("expected a variant name, found an empty map");
    // Copied out, because key is handed to next_member again below.
    name = std::string(key);
    ORV_ASSIGN_OR_RETURN(JsonKind inner, r.peek_kind());
    if (inner != JsonKind::kNull) return r.type_mismatch("unit variant (null)");
    ORV_TRY(r.read_scalar());
    // This call must find no further member; it also carries the reader past the end of the
    // object.
    ORV_ASSIGN_OR_RETURN(bool extra, r.next_member(key));
    if (extra) return r.error("expected a map with a single variant");
  } else {
    ORV_ASSIGN_OR_RETURN(std::string_view text, r.read_string("a variant name"));
    name = std::string(text);
  }
  // The comparison is exact, including case, and the index found becomes the enum value: "Light"
  // sits at 2 in kThemeNames and gives the theme with value 2.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  std::string expected;
  // Lists the accepted names, so the error tells the user what could stand there.
  for (size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return r.error(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

// JSON has no literal for infinity or NaN; a stored rate or zoom is always finite.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// The shortest text that reads back to the value, always with a fraction or an exponent.
template <typename F>
std::string shortest_float(F v) {
  std::string text = fmt::format("{}", v);
  // A whole number printed bare, such as 2, becomes 2.0, so the stored text still shows a
  // floating-point value; 0.25 and 1e+30 already carry a mark and stay as they are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

Result<double> read_float(JsonReader& r, std::string_view type) {
  ORV_ASSIGN_OR_RETURN(JsonNumber n, r.read_number(type));
  // The reader delivers a number in one of three forms, so a float setting may also be written as
  // a whole number: 3 is read as 3.0. Integers beyond 2^53 may be rounded by the conversion.
  double v = n.type == JsonNumber::Type::kUnsigned   ? static_cast<double>(n.u)
             : n.type == JsonNumber::Type::kNegative ? static_cast<double>(n.i)
                                                     : n.f;
  if (!std::isfinite(v)) return r.error(fmt::format("invalid value: number out of range, expected {}", type));
  return v;
}

// One stored key: how it is read and written. Its place in the table is its place in the
// array form of the file.
struct PrefField {
  // A view, not a copy, and gui_pref_keys hands it on, so it must point at text that lives as long
  // as the program; the table uses string literals.
  std::string_view key;
  std::function<Status(JsonReader&, GuiPrefs&)> read;
  std::function<void(JsonWriter&, const GuiPrefs&)> write;
};

// This and the following builders make a table entry from a key and a pointer to member. The
// lambdas keep only that pointer and receive the settings object on each call, so one shared table
// serves any GuiPrefs.
PrefField text_field(std::string_view key, std::string GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(std::string_view v, r.read_string());
            // Copied into the member, since the reader hands out only a view.
            p.*member = std::string(v);
            return {};
          },
          [member](JsonWriter& w, const GuiPrefs& p) { w.value_string(p.*member); }};
}

PrefField bool_field(std::string_view key, bool GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(p.*member, r.read_bool());
            return {};
          },
          [member](JsonWriter& w, const GuiPrefs& p) { w.value_bool(p.*member); }};
}

PrefField u8_field(std::string_view key, uint8_t GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(p.*member, r.read_u8());
            return {};
          },
          [member](JsonWriter& w, const GuiPrefs& p) { w.value_uint(p.*member); }};
}

PrefField u64_field(std::string_view key, uint64_t GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(p.*member, r.read_u64());
            return {};
          },
          [member](JsonWriter& w, const GuiPrefs& p) { w.value_uint(p.*member); }};
}

PrefField f64_field(std::string_view key, double GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(p.*member, read_float(r, "f64"));
            return {};
          },
          [member](JsonWriter& w, const GuiPrefs& p) {
            // Written raw, so the text from shortest_float goes into the file unchanged.
            w.value_raw(shortest_float(finite_or_zero(p.*member)));
          }};
}

PrefField f32_field(std::string_view key, float GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(double v, read_float(r, "f32"));
            auto f = static_cast<float>(v);
            // The number is read as a double, so it needs a second check after narrowing: 1e39 is
            // a finite double but becomes infinite as a float.
            if (!std::isfinite(f)) return r.error("invalid value: number out of range, expected f32");
            p.*member = f;
            return {};
          },
          [member](JsonWriter& w, const GuiPrefs& p) {
            float v = p.*member;
            w.value_raw(shortest_float(std::isfinite(v) ? v : 0.0f));
          }};
}

// Both lambdas hold the name table by reference, so it must have static storage, as the constexpr
// arrays above do; a local array would dangle once this returns.
template <typename E, size_t N>
PrefField enum_field(std::string_view key, E GuiPrefs::*member, const Names<N>& names) {
  return {key,
          [member, &names](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(p.*member, read_enum<E>(r, names));
            return {};
          },
          [member, &names](JsonWriter& w, const GuiPrefs& p) {
            // The value indexes the table directly, so the enum may hold no value at or beyond the
            // table's length.
            w.value_string(names[static_cast<size_t>(p.*member)]);
          }};
}

// Built on the first call and shared from then on. Add new keys at the end: in the array form the
// third element is cpu_percent purely by position, so an insertion would shift the meaning of what
// follows. A GuiPrefs member without an entry here is neither saved nor loaded.
const std::vector<PrefField>& pref_fields() {
  using P = GuiPrefs;
  static const std::vector<PrefField> fields = {
      text_field("config_path", &P::config_path),
      text_field("payout_address", &P::payout_address),
      u8_field("cpu_percent", &P::cpu_percent),
      u8_field("gpu_percent", &P::gpu_percent),
      u64_field("cpu_worker_override", &P::cpu_worker_override),
      u64_field("gpu_work_items_override", &P::gpu_work_items_override),
      text_field("gpu_device_selector", &P::gpu_device_selector),
      enum_field("theme", &P::theme, kThemeNames),
      enum_field("language", &P::language, kLanguageNames),
      bool_field("auto_start_windows", &P::auto_start_windows),
      bool_field("sound_enabled", &P::sound_enabled),
      bool_field("network_sound_enabled", &P::network_sound_enabled),
      bool_field("mining_loop_sound_enabled", &P::mining_loop_sound_enabled),
      bool_field("visual_enabled", &P::visual_enabled),
      bool_field("auto_sync_wallet_balances", &P::auto_sync_wallet_balances),
      u64_field("auto_sync_wallet_interval_secs", &P::auto_sync_wallet_interval_secs),
      bool_field("start_mining_on_open", &P::start_mining_on_open),
      enum_field("start_mining_on_open_mode", &P::start_mining_on_open_mode, kModeNames),
      bool_field("start_mining_after_update_restart", &P::start_mining_after_update_restart),
      enum_field("start_mining_after_update_restart_mode",
                 &P::start_mining_after_update_restart_mode, kModeNames),
      bool_field("hf105_auto_restart_default_applied", &P::hf105_auto_restart_default_applied),
      f64_field("mining_peak_hash_rate_hps", &P::mining_peak_hash_rate_hps),
      f64_field("mining_peak_cpu_hash_rate_hps", &P::mining_peak_cpu_hash_rate_hps),
      f64_field("mining_peak_gpu_hash_rate_hps", &P::mining_peak_gpu_hash_rate_hps),
      bool_field("confirm_plaintext_wallet_risk", &P::confirm_plaintext_wallet_risk),
      u64_field("benchmark_seconds", &P::benchmark_seconds),
      bool_field("pace_to_target_spacing", &P::pace_to_target_spacing),
      enum_field("peer_view_mode", &P::peer_view_mode, kPeerViewNames),
      f32_field("peer_zoom", &P::peer_zoom),
      bool_field("left_mining_controls_expanded", &P::left_mining_controls_expanded),
      bool_field("central_live_expanded", &P::central_live_expanded),
      bool_field("central_miner_expanded", &P::central_miner_expanded),
      bool_field("central_peers_expanded", &P::central_peers_expanded),
      bool_field("central_recent_blocks_expanded", &P::central_recent_blocks_expanded),
      enum_field("activity_type_filter", &P::activity_type_filter, kTypeFilterNames),
      enum_field("activity_status_filter", &P::activity_status_filter, kStatusFilterNames),
      enum_field("activity_direction_filter", &P::activity_direction_filter, kDirectionFilterNames),
      enum_field("activity_asset_filter", &P::activity_asset_filter, kAssetFilterNames),
      u64_field("activity_page", &P::activity_page),
      enum_field("balance_tab", &P::balance_tab, kBalanceTabNames),
      enum_field("vuk_balance_tab", &P::vuk_balance_tab, kVukTabNames),
      enum_field("usdv_balance_tab", &P::usdv_balance_tab, kUsdNames),
      enum_field("eurv_balance_tab", &P::eurv_balance_tab, kEurNames),
      enum_field("xauv_balance_tab", &P::xauv_balance_tab, kGoldNames),
      enum_field("stablecoin_family", &P::stablecoin_family, kFamilyNames),
      text_field("last_pool_id", &P::last_pool_id),
      bool_field("setup_complete", &P::setup_complete),
      enum_field("setup_profile", &P::setup_profile, kProfileNames),
      text_field("setup_bootnodes", &P::setup_bootnodes),
      text_field("setup_advertise_addr", &P::setup_advertise_addr),
      bool_field("setup_listen_for_peers", &P::setup_listen_for_peers),
      bool_field("setup_seed_node_mode", &P::setup_seed_node_mode),
      bool_field("allow_isolated_regtest_mining", &P::allow_isolated_regtest_mining),
      bool_field("auto_check_updates", &P::auto_check_updates),
      bool_field("auto_download_updates", &P::auto_download_updates),
      bool_field("auto_install_updates", &P::auto_install_updates),
      bool_field("stop_miner_on_update_available", &P::stop_miner_on_update_available),
      text_field("update_url", &P::update_url),
      text_field("eth_usdt_contract_override", &P::eth_usdt_contract_override),
      text_field("eth_usdc_contract_override", &P::eth_usdc_contract_override),
      text_field("eth_usdv_token_contract", &P::eth_usdv_token_contract),
      text_field("eth_usdv_vault_contract", &P::eth_usdv_vault_contract),
      text_field("eth_eurc_contract_override", &P::eth_eurc_contract_override),
      text_field("eth_eurs_contract_override", &P::eth_eurs_contract_override),
      text_field("eth_eurv_token_contract", &P::eth_eurv_token_contract),
      text_field("eth_eurv_vault_contract", &P::eth_eurv_vault_contract),
      text_field("eth_paxg_contract_override", &P::eth_paxg_contract_override),
      text_field("eth_xaut_contract_override", &P::eth_xaut_contract_override),
      text_field("eth_xauv_token_contract", &P::eth_xauv_token_contract),
      text_field("eth_xauv_vault_contract", &P::eth_xauv_vault_contract),
      text_field("installed_daemon_data_dir", &P::installed_daemon_data_dir),
      bool_field("gpu_include_cpu_devices", &P::gpu_include_cpu_devices),
  };
  return fields;
}

// The settings hold no nesting of their own; unknown members are read over within this.
constexpr size_t kPrefsMaxDepth = 64;

// Accepts two layouts: an array whose elements follow the table order, and an object matched by
// key. Members that the text does not mention keep the value the caller put into prefs. An error
// may come after some members were already overwritten, so the caller discards prefs then.
Status read_prefs_value(JsonReader& r, GuiPrefs& prefs) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  const auto& fields = pref_fields();
  if (kind == JsonKind::kArray) {
    ORV_TRY(r.begin_array());
    size_t index = 0;
    while (true) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
      // An array shorter than the table is accepted and leaves the remaining members at their
      // defaults; only a longer one is an error.
      if (!more) break;
      if (index >= fields.size()) return r.error("trailing elements in settings array");
      ORV_TRY(fields[index].read(r, prefs));
      ++index;
    }
    return {};
  }
  if (kind != JsonKind::kObject) return r.type_mismatch("struct GuiPrefs");
  ORV_TRY(r.begin_object());
  // One flag per table entry, so a repeated key is refused instead of the later value silently
  // winning.
  std::vector<bool> seen(fields.size(), false);
  std::vector<std::string> unknown_seen;
  while (true) {
    std::string_view key;
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) break;
    // The table size stands for "not found", as no entry has that index.
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) index = i;
    }
    if (index == fields.size()) {
      // An unknown key given twice is as ambiguous as a known one.
      std::string name(key);
      for (const auto& s : unknown_seen) {
        if (s == name) return r.error(fmt::format("duplicate field `{}`", name));
      }
      unknown_seen.push_back(std::move(name));
      // The value has to be read past even though it is not used, or the reader would not stand at
      // the next member. Accepting unknown keys lets a file with additional settings still load.
      ORV_TRY(r.skip_value());
      continue;
    }
    if (seen[index]) return r.error(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    ORV_TRY(fields[index].read(r, prefs));
  }
  return {};
}

// Function-local statics are constructed on first use, so the argument store works even when
// called during another file's static initialisation.
std::mutex& arguments_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::string>& stored_arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

// The views point at the key literals in the table and stay valid for the program's life; their
// order is the table order.
const std::vector<std::string_view>& gui_pref_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& field : pref_fields()) out.push_back(field.key);
    return out;
  }();
  return keys;
}

void set_program_arguments(std::vector<std::string> args) {
  std::lock_guard lock(arguments_mutex());
  stored_arguments() = std::move(args);
}

// Returns the stored list itself, not a copy, so a later set_program_arguments changes what
// holders of this reference see.
const std::vector<std::string>& program_arguments() {
  std::lock_guard lock(arguments_mutex());
  return stored_arguments();
}

// The first "--config" decides. As the last argument it has no value and gives nothing, and the
// next argument is taken as it stands. The joined form "--config=path" is not recognised.
std::optional<std::string> config_path_from_args(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> config_path_from_args() { return config_path_from_args(program_arguments()); }

GuiPrefs default_gui_settings(const std::vector<std::string>& args) {
  GuiPrefs prefs;
  // The fallback is a relative path, so it depends on the directory it is resolved against.
  prefs.config_path = config_path_from_args(args).value_or("config/mainnet.toml");
  prefs.language = detect_ui_language();
  // Greek, French, German and Spanish start with the euro family; the other languages, Chinese,
  // Japanese and Korean among them, start with the dollar family.
  switch (detect_ui_language()) {
    case GuiLanguage::ElGr:
    case GuiLanguage::FrFr:
    case GuiLanguage::DeDe:
    case GuiLanguage::EsEs:
      prefs.stablecoin_family = StablecoinFamily::Eur;
      break;
    default:
      prefs.stablecoin_family = StablecoinFamily::Usd;
  }
  prefs.update_url = std::string(default_update_manifest_url());
  return prefs;
}

GuiPrefs default_gui_settings() { return default_gui_settings(program_arguments()); }

Result<GuiPrefs> parse_gui_prefs(std::string_view text, const GuiPrefs& defaults) {
  // The reader takes no byte-order mark, and text that is not UTF-8 is no settings file.
  if (std::optional<size_t> bad = invalid_utf8_offset(text)) {
    // Counted as the JSON reader counts its positions, so that every refusal says where.
    const std::string_view before = text.substr(0, *bad);
    // Offset of the first byte on the faulty line. With the bad byte at offset 10 and the last
    // newline before it at 7, the line starts at 8 and the column is 10 - 8 + 1 = 3, counted in
    // bytes.
    const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return Error(fmt::format("settings file is not UTF-8 text at line {} column {}",
                             1 + std::count(before.begin(), before.end(), '\n'), *bad - line_start + 1));
  }
  // Starting from the defaults is what lets an older or partial file load: a missing key simply
  // keeps its default.
  GuiPrefs prefs = defaults;
  JsonReader reader(text, kPrefsMaxDepth);
  ORV_TRY(read_prefs_value(reader, prefs));
  ORV_TRY(reader.finish());
  // This flag has no entry in the table, so it is never taken from the file; it comes from the
  // caller's defaults.
  prefs.high_power_confirmed = defaults.high_power_confirmed;
  return prefs;
}

Result<GuiPrefs> read_gui_prefs(std::string_view text) {
  return parse_gui_prefs(text, default_gui_settings());
}

// Writes the object form, one member per table entry in table order, so equal settings give the
// same text and parse_gui_prefs can match by key.
std::string serialize_gui_prefs(const GuiPrefs& prefs) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  w.begin_object();
  for (const auto& field : pref_fields()) {
    w.key(field.key);
    field.write(w, prefs);
  }
  w.end_object();
  return out;
}

GuiPrefs load_gui_prefs_file(const std::filesystem::path& path, const GuiPrefs& defaults) {
  platform::FileOps& ops = platform::file_ops();
  // The link itself is examined, not its target, so a symbolic link to a missing file counts as
  // present and goes on to the read below.
  if (!ops.stat_no_follow(path).ok()) return defaults;  // no file: a first start
  auto text = ops.read_file(path, kMaxSettingsFileBytes);
  std::optional<Error> fault;
  if (!text.ok()) {
    // One fault variable serves both a failed read and a failed parse, so the two share the
    // handling below.
    fault = text.error();
  } else if (auto prefs = parse_gui_prefs(*text, defaults); prefs.ok()) {
    return std::move(prefs).value();
  } else {
    fault = prefs.error();
  }
  std::filesystem::path aside = path;
  // The time in seconds is appended to the full file name, so copies set aside at different
  // seconds do not collide.
  aside += fmt::format(".corrupt-{}", wall_clock()->now_unix_secs());
  // Moving the file away keeps the user's text out of reach of the next save to the same path. If
  // the rename fails the program still starts; the caller learns of either outcome only through
  // the warning, since the result is the defaults both times.
  if (auto moved = ops.rename(path, aside); moved.ok()) {
    warn(fmt::format("settings file {} could not be read ({}); kept it as {} and started with "
                     "default settings",
                     path.string(), fault->full_text(), aside.string()));
  } else {
    warn(fmt::format("settings file {} could not be read ({}) nor kept aside ({}); started with "
                     "default settings",
                     path.string(), fault->full_text(), moved.error().full_text()));
  }
  return defaults;
}

Status write_gui_prefs_file(const std::filesystem::path& path, const GuiPrefs& prefs) {
  storage::AtomicWriteOptions options;
  // Asks for the flush on each write, so that the atomic replacement is not left to the option's
  // default.
  options.always_flush = true;
  auto written = storage::write_file_atomic(path, options, serialize_gui_prefs(prefs));
  if (!written.ok()) return std::move(written).error();
  return {};
}

bool high_power_mining(const GuiPrefs& p) {
  // 84 percent is still ordinary and 85 is high. A CPU worker override counts even at zero CPU
  // percent, while a GPU work-item override counts only when the GPU is in use.
  return p.cpu_percent > 84 || p.gpu_percent > 84 || p.cpu_worker_override != 0 ||
         (p.gpu_percent != 0 && p.gpu_work_items_override != 0);
}

// Raises the stored peaks to the given rates and tells whether one of them grew. Negative rates
// count as zero.
bool raise_peak_hash_rates(GuiPrefs& p, double cpu_rate, double gpu_rate) {
  double cpu = std::max(cpu_rate, 0.0);
  double gpu = std::max(gpu_rate, 0.0);
  double total = cpu + gpu;
  // Written as a negation so that a NaN total, for which any comparison is false, is turned away
  // as well as a total of 0.5 or less.
  if (!(total > 0.5)) return false;
  bool grew = false;
  // The three peaks rise independently, so the total need not equal the sum of the parts: rates of
  // 5 and 1, then 1 and 4, leave peaks of 6 in total, 5 for the CPU and 4 for the GPU.
  for (auto [peak, figure] : {std::pair{&p.mining_peak_hash_rate_hps, total},
                              std::pair{&p.mining_peak_cpu_hash_rate_hps, cpu},
                              std::pair{&p.mining_peak_gpu_hash_rate_hps, gpu}}) {
    if (*peak < figure) {
      *peak = figure;
      grew = true;
    }
  }
  return grew;
}

uint64_t auto_sync_interval_secs(const GuiPrefs& p) {
  // The bounds apply when the interval is used, not when it is loaded, so the stored number stays
  // as written; a stored 0 acts as the minimum.
  return std::clamp(p.auto_sync_wallet_interval_secs, kMinAutoSyncIntervalSecs, kMaxAutoSyncIntervalSecs);
}

}  // namespace orv::desktop
