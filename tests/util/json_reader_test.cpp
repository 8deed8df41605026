/*
 * Pins down the pull reader's values, error texts and positions, since callers see the exact
 * wording. Most tables run twice, from one buffer and from a source that yields single bytes, and
 * both runs must agree to the column. A small message decoder shows the reader in use: it walks an
 * object member by member, sets raw values aside and decodes them with a second reader. The
 * remaining tests cover skipping, nesting depth and a source that fails part-way.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "util/json_errors.h"

namespace orv {
namespace {

// Counts the object itself as a level: an object around 126 nested arrays is accepted, and one
// array more is refused.
constexpr size_t kWireDepth = 127;

// How a case's text is fed: as one buffer, or one byte per source call (every token then
// crosses a refill).
enum class Feed { kBuffer, kByteChunks };

std::unique_ptr<JsonReader> make_reader(std::string_view text, Feed feed,
                                        size_t depth = kWireDepth) {
  if (feed == Feed::kBuffer) return std::make_unique<JsonReader>(text, depth);
  auto pos = std::make_shared<size_t>(0);
  std::string copy(text);
  // Returning zero bytes marks the end of the text. The position sits behind a shared pointer, so
  // the lambda can advance it without being mutable, and a copied source carries on from the same
  // place.
  JsonReader::Source source = [copy, pos](char* dest, size_t cap) -> Result<size_t> {
    if (*pos >= copy.size() || cap == 0) return size_t{0};
    dest[0] = copy[(*pos)++];
    return size_t{1};
  };
  return std::make_unique<JsonReader>(std::move(source), depth, 1);
}

// A small tagged-message decoder over the reader, shaped like the peer protocol's: "type"
// anywhere, other members set aside until the object closes, then matched to the kind's
// fields without positions.
struct Ping {
  uint64_t nonce = 0;
};
// The unknown-variant message in decode_message spells these names out by hand, so a change here
// has to be made there as well.
constexpr std::array<std::string_view, 3> kKinds = {"version", "ping", "get_mempool"};

// Errors come in two stages. While the object is being read they go through the reader and carry a
// line and column; once it has closed and finish has passed, field errors are plain and have no
// position. Malformed text anywhere therefore wins over a missing or repeated nonce. A known kind
// other than ping gives an empty optional, which is a success.
Result<std::optional<Ping>> decode_message(JsonReader& r) {
  ORV_ASSIGN_OR_RETURN(JsonKind kind, r.peek_kind());
  if (kind != JsonKind::kObject) return r.type_mismatch("internally tagged enum WireMessage");
  ORV_TRY(r.begin_object());
  std::optional<std::string> type;
  std::vector<std::pair<std::string, std::string>> aside;
  std::string_view key;
  for (;;) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_member(key));
    if (!more) break;
    if (key == "type") {
      if (type) {
        // The repeat is reported before its value is looked at. In {"type":"ping","type":"ping"}
        // that is column 21, the closing quote of the second key.
        r.skip_blanks();
        return r.error(json_duplicate_field("type"));
      }
      // The kind is checked before reading because read_string would report "expected a string"
      // where this decoder has to say "variant identifier".
      ORV_ASSIGN_OR_RETURN(JsonKind k, r.peek_kind());
      if (k != JsonKind::kString) return r.type_mismatch("variant identifier");
      ORV_ASSIGN_OR_RETURN(std::string_view name, r.read_string());
      // An unknown kind ends decoding at once, so whatever follows it in the text, even broken
      // syntax, is not reported.
      if (std::find(kKinds.begin(), kKinds.end(), name) == kKinds.end())
        return r.error("unknown variant `" + std::string(name) +
                       "`, expected one of `version`, `ping`, `get_mempool`");
      type = std::string(name);
      continue;
    }
    // Both the key and the raw value are views, and reading on may reuse the bytes behind them, so
    // each is copied before the next call to the reader.
    std::string name(key);
    ORV_ASSIGN_OR_RETURN(std::string_view raw, r.raw_value());
    aside.emplace_back(std::move(name), std::string(raw));
  }
  if (!type) return r.error(json_missing_field("type"));
  // Has to come before the field checks: trailing characters after the object are reported even
  // when the nonce is missing too.
  ORV_TRY(r.finish());
  if (*type != "ping") return std::optional<Ping>();
  std::optional<uint64_t> nonce;
  for (const auto& [name, raw] : aside) {
    if (name != "nonce") continue;
    // The first nonce is already decoded here, so if that one is bad its own error is returned and
    // the repeat goes unnoticed.
    if (nonce) return Error(json_duplicate_field("nonce"));
    // The value sat one level inside the message, hence one level less. Its syntax was checked
    // when it was set aside, which leaves type and range errors. Their columns would count from
    // the start of this fragment and not of the message, so positions are left out.
    JsonReader field(raw, kWireDepth - 1);
    field.omit_positions();
    ORV_ASSIGN_OR_RETURN(nonce, field.read_u64());
  }
  if (!nonce) return Error(json_missing_field("nonce"));
  return std::optional<Ping>(Ping{*nonce});
}

std::string decode_error(std::string_view text, Feed feed) {
  auto r = make_reader(text, feed);
  auto m = decode_message(*r);
  return m.ok() ? "" : m.error().full_text();
}

// One row per text of the peer decoder's table, with its exact position.
TEST(JsonReader, DecoderTextsAndPositions) {
  // The prefix {"a": takes 5 bytes. The accepted text closes at column 5 + 126 + 126 + 1 = 258,
  // where the missing type is noticed; the other fails on its 127th bracket, at column 5 + 127 =
  // 132.
  const std::string deep_ok = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n", "expected value at line 1 column 1"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"  \t ", "EOF while parsing a value at line 1 column 4"},
      {"{\"type\":\"ping\"", "EOF while parsing an object at line 1 column 14"},
      {"{\"type\":\"pi", "EOF while parsing a string at line 1 column 11"},
      {"{\"type\":\"ping\",\"nonce\":[1,2", "EOF while parsing a list at line 1 column 27"},
      {"{\"type\" \"ping\"}", "expected `:` at line 1 column 9"},
      {"{\"type\":\"ping\" \"nonce\":1}", "expected `,` or `}` at line 1 column 16"},
      {"{\"type\":\"ping\",\"x\":[1 2]}", "expected `,` or `]` at line 1 column 23"},
      {"{\"type\":\"ping\",\"x\":nul}", "expected ident at line 1 column 23"},
      {"{\"type\":\"ping\",\"nonce\":-x}", "invalid number at line 1 column 25"},
      {"{\"type\":\"ping\",\n\"nonce\":01}", "invalid number at line 2 column 10"},
      {"{\"type\":\"pi\\q\"}", "invalid escape at line 1 column 13"},
      {"{\"type\":\"pi\tng\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"type\":\"pi\nng\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {too_deep, "recursion limit exceeded at line 1 column 132"},
      {"{\"type\":\"get_mempool\"} {}", "trailing characters at line 1 column 24"},
      {"{\"type\":\"get_mempool\"}\r\nx", "trailing characters at line 2 column 1"},
      {"\"ping\"", "invalid type: string \"ping\", expected internally tagged enum WireMessage "
                   "at line 1 column 6"},
      {"7", "invalid type: integer `7`, expected internally tagged enum WireMessage at line 1 "
            "column 1"},
      {"null", "invalid type: null, expected internally tagged enum WireMessage at line 1 "
               "column 4"},
      {"{\"nonce\":7}", "missing field `type` at line 1 column 11"},
      {"{\"type\":\"ping\",\"type\":\"ping\"}", "duplicate field `type` at line 1 column 21"},
      {"{\"type\":7}", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"{\"type\":{}}", "invalid type: map, expected variant identifier at line 1 column 9"},
      {"{\"type\":\"Ping\"}",
       "unknown variant `Ping`, expected one of `version`, `ping`, `get_mempool` at line 1 "
       "column 14"},
      {"{\"type\":\"ping\"}", "missing field `nonce`"},
      {"{\"type\":\"ping\",\"nonce\":1,\"nonce\":2}", "duplicate field `nonce`"},
      {"{\"type\":\"ping\",\"nonce\":\"7\"}", "invalid type: string \"7\", expected u64"},
      {"{\"type\":\"ping\",\"nonce\":5.0}", "invalid type: floating point `5.0`, expected u64"},
      {"{\"type\":\"ping\",\"nonce\":null}", "invalid type: null, expected u64"},
      {"{\"type\":\"ping\",\"nonce\":[]}", "invalid type: sequence, expected u64"},
      {"{\"type\":\"ping\",\"nonce\":-1}", "invalid value: integer `-1`, expected u64"},
      // Accepted: "type" last, unknown members of any shape, blanks and CR LF around it.
      {"{\"nonce\":7,\"extra\":{\"a\":[true,false,null]},\"type\":\"ping\"}\r\n", ""},
      {" {\"type\":\"get_mempool\",\"x\":1e5}\n", ""},
      {deep_ok, "missing field `type` at line 1 column 258"},
  };
  for (const Case& c : cases) {
    for (Feed feed : {Feed::kBuffer, Feed::kByteChunks}) {
      // A token split between source calls must give the same text and position as one lying whole
      // in the buffer.
      EXPECT_EQ(decode_error(c.text, feed), c.error)
          << c.text << (feed == Feed::kBuffer ? " (buffer)" : " (byte chunks)");
    }
  }
}

TEST(JsonReader, TypedFieldsNameTheirExpectedType) {
  struct Case {
    std::string text;
    int type;  // 0 u32, 1 u64, 2 string, 3 bool, 4 u8
    std::string error;
  };
  // A wrong scalar is reported at its last byte, so true is column 4, but a container at its
  // opening bracket, before its contents are read; that is why [1,] gives a type error and not a
  // trailing comma. An integer out of range is an invalid value, while -0 and 5e0 are floats and
  // so an invalid type. UTF-8 is checked once the string has closed: the bad byte is at column 3,
  // the error at column 4.
  const std::vector<Case> cases = {
      {"4294967296", 0, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"4294967295", 0, ""},
      {"18446744073709551615", 1, ""},
      {"256", 4, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-0", 0, "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"5e0", 0, "invalid type: floating point `5.0`, expected u32 at line 1 column 3"},
      {"-9223372036854775808", 1,
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"true", 0, "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"{\"a\":1}", 2, "invalid type: map, expected a string at line 1 column 1"},
      {"  [1]", 3, "invalid type: sequence, expected a boolean at line 1 column 3"},
      {"\"a\\\"b\"", 0, "invalid type: string \"a\\\"b\", expected u32 at line 1 column 6"},
      {"1e400", 1, "number out of range at line 1 column 5"},
      {"1e-400", 1, "invalid type: floating point `0.0`, expected u64 at line 1 column 6"},
      {"1.", 1, "EOF while parsing a value at line 1 column 2"},
      {"1.x", 1, "invalid number at line 1 column 3"},
      {"1e", 1, "EOF while parsing a value at line 1 column 2"},
      {"\"\\ud800\"", 2, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", 2, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", 2, "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12\"", 2, "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", 2, "invalid escape at line 1 column 6"},
      {"\"\xC3\x28\"", 2, "invalid unicode code point at line 1 column 4"},
      {"fals", 3, "EOF while parsing a value at line 1 column 4"},
      {"[1,]", 2, "invalid type: sequence, expected a string at line 1 column 1"},
  };
  for (const Case& c : cases) {
    for (Feed feed : {Feed::kBuffer, Feed::kByteChunks}) {
      // The reads return different result types, so the lambda folds them into one Status. The
      // read's own error comes first, and finish runs only when the read succeeded.
      Status read = [&]() -> Status {
        auto fresh = make_reader(c.text, feed);
        switch (c.type) {
          case 0: { auto v = fresh->read_u32(); if (!v.ok()) return std::move(v).error(); break; }
          case 1: { auto v = fresh->read_u64(); if (!v.ok()) return std::move(v).error(); break; }
          case 2: { auto v = fresh->read_string(); if (!v.ok()) return std::move(v).error(); break; }
          case 3: { auto v = fresh->read_bool(); if (!v.ok()) return std::move(v).error(); break; }
          default: { auto v = fresh->read_u8(); if (!v.ok()) return std::move(v).error(); break; }
        }
        return fresh->finish();
      }();
      EXPECT_EQ(read.ok() ? "" : read.error().full_text(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, SyntaxOfContainers) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[\n  1,\n  2\n  3]", "expected `,` or `]` at line 4 column 3"},
      {"[nu\nll]", "expected ident at line 1 column 4"},
      {"[\"\\\n\"]", "invalid escape at line 1 column 4"},
      {"[\"\\u\n\n\n", "EOF while parsing a string at line 4 column 0"},
      {"{\"a\":[{},[],{\"b\":[[]]}],\"c\":\"\\u00e9\\ud83d\\ude00\"}", ""},
  };
  for (const Case& c : cases) {
    for (Feed feed : {Feed::kBuffer, Feed::kByteChunks}) {
      auto r = make_reader(c.text, feed, kJsonNoDepthLimit);
      // Skipping keeps no value but still checks the grammar, so these errors surface without a
      // typed read.
      Status s = r->skip_value();
      if (s.ok()) s = r->finish();
      EXPECT_EQ(s.ok() ? "" : s.error().full_text(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, PullsValuesWithEscapesAndExactIntegers) {
  const std::string text =
      " {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\xE2\x82\xAC\", \"u\":18446744073709551615,"
      "\"i\":-9223372036854775808,\"f\":-1.5e2,\"z\":-0,\"big\":18446744073709551616,"
      "\"b\":[true,false,null]} ";
  for (Feed feed : {Feed::kBuffer, Feed::kByteChunks}) {
    auto r = make_reader(text, feed);
    ASSERT_TRUE(r->begin_object().ok());
    std::string_view key;
    ASSERT_TRUE(*r->next_member(key));
    EXPECT_EQ(key, "s");
    EXPECT_EQ(*r->read_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC");
    ASSERT_TRUE(*r->next_member(key));
    EXPECT_EQ(*r->read_u64(), UINT64_MAX);
    ASSERT_TRUE(*r->next_member(key));
    auto i = r->read_number();
    // The type tag says which member holds the number, so it is checked before i or f is read.
    EXPECT_EQ(i->type, JsonNumber::Type::kNegative);
    EXPECT_EQ(i->i, INT64_MIN);
    ASSERT_TRUE(*r->next_member(key));
    auto f = r->read_number();
    EXPECT_EQ(f->type, JsonNumber::Type::kFloat);
    EXPECT_EQ(f->f, -150.0);
    ASSERT_TRUE(*r->next_member(key));
    auto z = r->read_number();
    EXPECT_EQ(z->type, JsonNumber::Type::kFloat);
    // An integer cannot hold a negative zero, so -0 arrives as a float. Comparing with 0.0 would
    // pass for either sign, hence signbit.
    EXPECT_TRUE(std::signbit(z->f));
    ASSERT_TRUE(*r->next_member(key));
    auto big = r->read_number();
    EXPECT_EQ(big->type, JsonNumber::Type::kFloat);
    // This is UINT64_MAX + 1, which fits neither integer form and falls back to a double. As a
    // power of two it is exact there, so plain equality works.
    EXPECT_EQ(big->f, 18446744073709551616.0);
    ASSERT_TRUE(*r->next_member(key));
    EXPECT_EQ(key, "b");
    ASSERT_TRUE(r->begin_array().ok());
    // The enclosing object and the array just opened.
    EXPECT_EQ(r->depth(), 2u);
    ASSERT_TRUE(*r->next_element());
    EXPECT_TRUE(*r->read_bool());
    ASSERT_TRUE(*r->next_element());
    EXPECT_FALSE(*r->read_bool());
    ASSERT_TRUE(*r->next_element());
    EXPECT_EQ(r->read_scalar()->kind, JsonKind::kNull);
    // The call that returns false also consumes the closing bracket. The array has to be ended
    // this way before the object can be asked for its next member, and the object before finish.
    EXPECT_FALSE(*r->next_element());
    EXPECT_FALSE(*r->next_member(key));
    EXPECT_TRUE(r->finish().ok());
  }
}

TEST(JsonReader, RawValuesAndUnreadMembersAcrossChunks) {
  // The skipped member contains a brace inside a string, which must not be taken for the end of an
  // object.
  const std::string text = "{\"skip\":{\"x\":[1,{\"y\":\"}\"}]},\"raw\": [ 1 , \"a\\n\" ] ,\"n\":3}";
  for (Feed feed : {Feed::kBuffer, Feed::kByteChunks}) {
    auto r = make_reader(text, feed);
    ASSERT_TRUE(r->begin_object().ok());
    std::string_view key;
    ASSERT_TRUE(*r->next_member(key));  // "skip": left unread, skipped by the next call
    ASSERT_TRUE(*r->next_member(key));
    EXPECT_EQ(key, "raw");
    // The raw text is kept as written: inner blanks stay and \n remains a backslash and an n,
    // while the blanks around the value are dropped.
    EXPECT_EQ(*r->raw_value(), "[ 1 , \"a\\n\" ]");
    ASSERT_TRUE(*r->next_member(key));
    EXPECT_EQ(*r->read_u32(), 3u);
    EXPECT_FALSE(*r->next_member(key));
    EXPECT_TRUE(r->finish().ok());
  }
}

// Nesting costs heap, not stack: a million open arrays are walked to the end of the text.
TEST(JsonReader, DeepNestingWithoutLimitUsesNoStack) {
  const std::string text(1'000'000, '[');
  JsonReader r(text);
  Status s = r.skip_value();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), "EOF while parsing a list at line 1 column 1000000");
  // The depth is still readable after the failure and counts the arrays left open.
  EXPECT_EQ(r.depth(), 1'000'000u);

  // With a limit of 3 the first three brackets are accepted and the fourth is refused, at column
  // 4.
  JsonReader limited(text, 3);
  EXPECT_EQ(limited.skip_value().error().full_text(),
            "recursion limit exceeded at line 1 column 4");
}

TEST(JsonReader, SourceFailureIsReportedAsItself) {
  int calls = 0;
  JsonReader r(
      [&](char* dest, size_t) -> Result<size_t> {
        // The first call delivers {"a":[1, which is 8 bytes, and the second one fails. Had the
        // source reported its end there, the result would be an unfinished list; a failed read
        // must keep its own message, with no line or column added.
        if (calls++ == 0) {
          std::memcpy(dest, "{\"a\":[1,", 8);
          return size_t{8};
        }
        return Error("read chain.json: Input/output error");
      },
      kJsonNoDepthLimit, 16);
  Status s = r.skip_value();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), "read chain.json: Input/output error");
}

}  // namespace
}  // namespace orv
