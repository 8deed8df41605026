/*
 * Turns a sequence of writer calls into an nlohmann::json tree. Scalars and new containers are
 * assigned through slot(), which picks the place from the innermost open container and the last
 * key. A stack of pointers into the tree tracks the open containers.
 */
#include "util/json_tree_writer.h"

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace orv {

// An object's repeated key yields the existing member, so the later value replaces the earlier
// one.
nlohmann::json& JsonTreeWriter::slot() {
  if (open_.empty()) return root_;
  nlohmann::json& parent = *open_.back();
  if (parent.is_object()) return parent[key_];
  return parent.emplace_back();
}

void JsonTreeWriter::begin_object() {
  nlohmann::json& v = slot();
  v = nlohmann::json::object();
  // The pointer stays valid because the parent gains no element until this container is closed and
  // popped.
  open_.push_back(&v);
}

void JsonTreeWriter::begin_array() {
  nlohmann::json& v = slot();
  v = nlohmann::json::array();
  open_.push_back(&v);
}

void JsonTreeWriter::end_object() { open_.pop_back(); }
void JsonTreeWriter::end_array() { open_.pop_back(); }
void JsonTreeWriter::key(std::string_view name) { key_.assign(name); }

void JsonTreeWriter::value_uint(uint64_t v) { slot() = v; }
void JsonTreeWriter::value_int(int64_t v) { slot() = v; }
void JsonTreeWriter::value_bool(bool v) { slot() = v; }
void JsonTreeWriter::value_null() { slot() = nullptr; }
void JsonTreeWriter::value_string(std::string_view v) { slot() = std::string(v); }

void JsonTreeWriter::value_hex(const uint8_t* data, size_t size) {
  slot() = hex_encode(data, size);
}

void JsonTreeWriter::value_byte_array(const uint8_t* data, size_t size) {
  nlohmann::json& v = slot();
  v = nlohmann::json::array();
  auto& elements = v.get_ref<nlohmann::json::array_t&>();
  elements.reserve(size);
  // The cast stores each byte as an unsigned number, as value_uint does.
  for (size_t i = 0; i < size; ++i) elements.emplace_back(static_cast<uint64_t>(data[i]));
}

}  // namespace orv
