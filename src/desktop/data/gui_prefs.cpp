#include "desktop/data/gui_prefs.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <functional>

#include "desktop/base/ui_language.h"
#include "desktop/external/external_types.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

// A settings file is a few kilobytes; anything far larger is not one.
constexpr uint64_t kMaxSettingsFileBytes = uint64_t{1} << 20;

template <typename E, size_t N>
Result<E> read_enum(JsonReader& r, const std::array<std::string_view, N>& names) {
  ORV_ASSIGN_OR_RETURN(std::string_view name, r.read_string());
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  std::string expected;
  for (size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return r.error(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
}

constexpr std::array<std::string_view, 3> kThemeNames = {"System", "Dark", "Light"};
constexpr std::array<std::string_view, 2> kModeNames = {"Solo", "Pool"};
constexpr std::array<std::string_view, 8> kLanguageNames = {"EnUs", "ElGr", "FrFr", "DeDe",
                                                            "EsEs", "ZhCn", "JaJp", "KoKr"};

// One stored key: how it is read and written. Its place in the table is its place in the
// array form of the file.
struct PrefField {
  std::string_view key;
  std::function<Status(JsonReader&, GuiPrefs&)> read;
  std::function<void(JsonWriter&, const GuiPrefs&)> write;
};

template <typename M>
PrefField text_field(std::string_view key, M GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(std::string_view v, r.read_string());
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

PrefField u64_field(std::string_view key, uint64_t GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(p.*member, r.read_u64());
            return {};
          },
          [member](JsonWriter& w, const GuiPrefs& p) { w.value_uint(p.*member); }};
}

PrefField rate_field(std::string_view key, double GuiPrefs::*member) {
  return {key,
          [member](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(JsonNumber n, r.read_number("f64"));
            double v = n.type == JsonNumber::Type::kUnsigned   ? static_cast<double>(n.u)
                       : n.type == JsonNumber::Type::kNegative ? static_cast<double>(n.i)
                                                               : n.f;
            // A number too large for a double is no hash rate.
            if (!std::isfinite(v)) return r.error("invalid value: number out of range, expected f64");
            p.*member = v;
            return {};
          },
          [member](JsonWriter& w, const GuiPrefs& p) {
            double v = p.*member;
            // JSON has no infinity or NaN; a record that is not a number is no record.
            w.value_raw(std::isfinite(v) ? fmt::format("{}", v) : "0.0");
          }};
}

template <typename E, size_t N>
PrefField enum_field(std::string_view key, E GuiPrefs::*member,
                     const std::array<std::string_view, N>& names) {
  return {key,
          [member, &names](JsonReader& r, GuiPrefs& p) -> Status {
            ORV_ASSIGN_OR_RETURN(p.*member, read_enum<E>(r, names));
            return {};
          },
          [member, &names](JsonWriter& w, const GuiPrefs& p) {
            w.value_string(names[static_cast<size_t>(p.*member)]);
          }};
}

const std::vector<PrefField>& pref_fields() {
  static const std::vector<PrefField> fields = {
      text_field("config_path", &GuiPrefs::config_path),
      text_field("payout_address", &GuiPrefs::payout_address),
      text_field("gpu_device_selector", &GuiPrefs::gpu_device_selector),
      text_field("last_pool_id", &GuiPrefs::last_pool_id),
      text_field("update_url", &GuiPrefs::update_url),
      enum_field("theme", &GuiPrefs::theme, kThemeNames),
      enum_field("language", &GuiPrefs::language, kLanguageNames),
      bool_field("pace_to_target_spacing", &GuiPrefs::pace_to_target_spacing),
      bool_field("start_mining_on_open", &GuiPrefs::start_mining_on_open),
      enum_field("start_mining_on_open_mode", &GuiPrefs::start_mining_on_open_mode, kModeNames),
      bool_field("start_mining_after_update_restart", &GuiPrefs::start_mining_after_update_restart),
      enum_field("start_mining_after_update_restart_mode",
                 &GuiPrefs::start_mining_after_update_restart_mode, kModeNames),
      bool_field("hf105_auto_restart_default_applied",
                 &GuiPrefs::hf105_auto_restart_default_applied),
      bool_field("setup_complete", &GuiPrefs::setup_complete),
      bool_field("auto_install_updates", &GuiPrefs::auto_install_updates),
      bool_field("stop_miner_on_update_available", &GuiPrefs::stop_miner_on_update_available),
      bool_field("mining_loop_sound_enabled", &GuiPrefs::mining_loop_sound_enabled),
      bool_field("sound_enabled", &GuiPrefs::sound_enabled),
      bool_field("network_sound_enabled", &GuiPrefs::network_sound_enabled),
      bool_field("auto_sync_wallet_balances", &GuiPrefs::auto_sync_wallet_balances),
      u64_field("auto_sync_wallet_interval_secs", &GuiPrefs::auto_sync_wallet_interval_secs),
      rate_field("mining_peak_hash_rate_hps", &GuiPrefs::mining_peak_hash_rate_hps),
      rate_field("mining_peak_cpu_hash_rate_hps", &GuiPrefs::mining_peak_cpu_hash_rate_hps),
      rate_field("mining_peak_gpu_hash_rate_hps", &GuiPrefs::mining_peak_gpu_hash_rate_hps),
  };
  return fields;
}

// The settings hold no nesting of their own; unknown members are read over within this.
constexpr size_t kPrefsMaxDepth = 64;

Status read_prefs_value(JsonReader& r, GuiPrefs& prefs) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  const auto& fields = pref_fields();
  if (kind == JsonKind::kArray) {
    ORV_TRY(r.begin_array());
    size_t index = 0;
    while (true) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      if (index >= fields.size()) return r.error("trailing elements in settings array");
      ORV_TRY(fields[index].read(r, prefs));
      ++index;
    }
    return {};
  }
  if (kind != JsonKind::kObject) return r.type_mismatch("struct GuiPrefs");
  ORV_TRY(r.begin_object());
  while (true) {
    std::string_view key;
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) break;
    const PrefField* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) field = &f;
    }
    if (field == nullptr) {
      ORV_TRY(r.skip_value());
      continue;
    }
    ORV_TRY(field->read(r, prefs));
  }
  return {};
}

}  // namespace

std::optional<std::string> config_path_from_args(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

GuiPrefs default_gui_settings(const std::vector<std::string>& args) {
  GuiPrefs prefs;
  prefs.config_path = config_path_from_args(args).value_or("config/mainnet.toml");
  prefs.language = detect_ui_language();
  prefs.update_url = std::string(default_update_manifest_url());
  return prefs;
}

Result<GuiPrefs> parse_gui_prefs(std::string_view text, const GuiPrefs& defaults) {
  GuiPrefs prefs = defaults;
  JsonReader reader(text, kPrefsMaxDepth);
  ORV_TRY(read_prefs_value(reader, prefs));
  ORV_TRY(reader.finish());
  prefs.high_power_confirmed = defaults.high_power_confirmed;
  return prefs;
}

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
  auto text = platform::file_ops().read_file(path, kMaxSettingsFileBytes);
  if (!text.ok()) return defaults;
  auto prefs = parse_gui_prefs(*text, defaults);
  if (prefs.ok()) return std::move(prefs).value();
  std::filesystem::path aside = path;
  aside += fmt::format(".corrupt-{}", wall_clock()->now_unix_secs());
  if (auto moved = platform::file_ops().rename(path, aside); moved.ok()) {
    warn(fmt::format("settings file {} could not be read ({}); kept it as {} and started with "
                     "default settings",
                     path.string(), prefs.error().full_text(), aside.string()));
  } else {
    warn(fmt::format("settings file {} could not be read ({}) nor kept aside ({}); started with "
                     "default settings",
                     path.string(), prefs.error().full_text(), moved.error().full_text()));
  }
  return defaults;
}

Status write_gui_prefs_file(const std::filesystem::path& path, const GuiPrefs& prefs) {
  storage::AtomicWriteOptions options;
  options.always_flush = true;
  auto written = storage::write_file_atomic(path, options, serialize_gui_prefs(prefs));
  if (!written.ok()) return std::move(written).error().context("save GUI settings");
  return {};
}

}  // namespace orv::desktop
