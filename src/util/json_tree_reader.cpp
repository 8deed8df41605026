/*
 * Builds an nlohmann::json tree by pulling values from JsonReader, recursing once per nested
 * container. The reader tracks syntax and depth, so the max_depth given to read_json_tree also
 * bounds the call stack here. The first error ends the walk and drops the part built so far.
 */
#include "util/json_tree_reader.h"

#include <nlohmann/json.hpp>

#include "util/json_reader.h"

namespace orv {
namespace {

Result<nlohmann::json> read_tree_value(JsonReader& reader) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek_kind());
  if (kind == JsonKind::kObject) {
    ORV_TRY(reader.begin_object());
    nlohmann::json object = nlohmann::json::object();
    std::string_view key;
    for (;;) {
      ORV_ASSIGN_OR_RETURN(bool more, reader.next_member(key));
      if (!more) return object;
      // The key view lasts only until the next reader call, so it is copied before the value is
      // read.
      std::string name(key);
      ORV_ASSIGN_OR_RETURN(nlohmann::json value, read_tree_value(reader));
      object[std::move(name)] = std::move(value);
    }
  }
  if (kind == JsonKind::kArray) {
    ORV_TRY(reader.begin_array());
    nlohmann::json array = nlohmann::json::array();
    for (;;) {
      ORV_ASSIGN_OR_RETURN(bool more, reader.next_element());
      if (!more) return array;
      ORV_ASSIGN_OR_RETURN(nlohmann::json value, read_tree_value(reader));
      array.push_back(std::move(value));
    }
  }
  ORV_ASSIGN_OR_RETURN(JsonScalar scalar, reader.read_scalar());
  switch (scalar.kind) {
    case JsonKind::kBool:
      return nlohmann::json(scalar.boolean);
    case JsonKind::kString:
      return nlohmann::json(std::move(scalar.string));
    case JsonKind::kNumber:
      // The number's type carries over: 7 is stored unsigned, -7 signed, and 7.0 or -0 as a
      // double.
      if (scalar.number.type == JsonNumber::Type::kUnsigned) return nlohmann::json(scalar.number.u);
      if (scalar.number.type == JsonNumber::Type::kNegative) return nlohmann::json(scalar.number.i);
      return nlohmann::json(scalar.number.f);
    // Only null gets here, since read_scalar refuses containers.
    default:
      return nlohmann::json(nullptr);
  }
}

}  // namespace

Result<nlohmann::json> read_json_tree(std::string_view text, size_t max_depth) {
  JsonReader reader(text, max_depth);
  ORV_ASSIGN_OR_RETURN(nlohmann::json value, read_tree_value(reader));
  ORV_TRY(reader.finish());
  return value;
}

std::string compact_json(const nlohmann::json& value) {
  // Indent -1 puts everything on one line; false leaves non-ASCII text unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orv
