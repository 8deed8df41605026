#pragma once
// Builds a value tree from the calls a JsonWriter takes, so that the field tables which write a
// record's text also give its value tree. The tree's objects keep their keys in ascending byte
// order whatever the order of the calls. Like JsonWriter it checks nothing: callers pair
// begin/end and put exactly one value after each key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orv {

class JsonTreeWriter {
 public:
  // `root` must outlive the writer; the first value written replaces it.
  explicit JsonTreeWriter(nlohmann::json& root) : root_(root) {}
  JsonTreeWriter(const JsonTreeWriter&) = delete;
  JsonTreeWriter& operator=(const JsonTreeWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void value_uint(uint64_t v);
  void value_int(int64_t v);
  void value_bool(bool v);
  void value_null();
  void value_string(std::string_view v);
  void value_hex(const uint8_t* data, size_t size);
  void value_byte_array(const uint8_t* data, size_t size);

 private:
  // Where the next value goes: the root, the pending member of an object, or a new element.
  nlohmann::json& slot();

  nlohmann::json& root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

}  // namespace orv
