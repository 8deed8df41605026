/*
 * Checks how the text of an output script becomes a typed Library action, and which texts give no
 * action at all. Each text goes through `decode` under the limits of the marker fixture, and the
 * result is compared with a whole expected action, so a field that is lost or not normalised fails
 * the test. The last test calls the text field and target kind parsers directly, because `decode`
 * reports only that a marker was refused, not why.
 */
#include "protocols/library/library_markers.h"

#include <gtest/gtest.h>

#include <string>

#include "marker_fixtures.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using test::address_text;
using test::bytes_of;

std::string hex(const std::string& text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The config is made anew on each call, so no case can change the limits for another.
std::optional<LibraryAction> decode(const std::string& script) {
  return decode_library_marker(bytes_of(script), test::marker_config());
}

// Limits of the fixture: title 8, category 4, page 16 (3 pages a post), comment 10 bytes.
TEST(DecodeLibraryMarker, PostsAndTheirLimits) {
  const std::string a = address_text(9);
  // Only the part after "orv1" is upper-cased. The expected actions hold `a`, so the decoder must
  // give the address back in lower case.
  const std::string a_upper = "orv1" + test::upper(a.substr(4));
  // The body contains the field separator and a newline; both survive because they travel as hex.
  auto post = [&](const std::string& title, const std::string& index) {
    return "LIB1|post|v1|" + a_upper + "|" + title + "|" + hex("news") + "|" + index + "|2|" +
           hex("page | one\n");
  };
  // Eight bytes is exactly the title limit, and an index with a plus sign is read as 1.
  EXPECT_EQ(decode(post(hex("12345678"), "+1")),
            LibraryAction(LibraryPostAction{a, "12345678", "news", 1, 2, "page | one\n"}));
  // Hex digits are accepted in upper case too.
  EXPECT_EQ(decode(post(test::upper(hex("ab")), "0")),
            LibraryAction(LibraryPostAction{a, "ab", "news", 0, 2, "page | one\n"}));
  for (const std::string& bad : {
           post(hex("123456789"), "0"),      // title one byte over
           post(hex("ab") + "0", "0"),       // odd hex
           post(hex("ab"), "-1"),            // negative index
           post(hex("ab"), "1.5"),           // fraction
           post(hex("ab"), ""),              // empty index
           post(hex("ab"), "0") + "|",       // seventh field
           "LIB1|post|v1|" + address_text(9, "test") + "|" + hex("a") + "||0|1|",
           "lib1|post|v1|" + a + "|||0|1|",  // tag case
           "LIB1|Post|v1|" + a + "|||0|1|",  // action case
           "LIB1|post|v2|" + a + "|||0|1|",  // version
           std::string("LIB1"),
           std::string("LIB1|"),
       }) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }
  // Empty title, category and body are valid. This is also the counterpart of the tag, action and
  // version rows above: they differ from it in one part only, so that part is what refuses them.
  EXPECT_EQ(decode("LIB1|post|v1|" + a + "|||0|1|"), LibraryAction(LibraryPostAction{a, "", "", 0, 1, ""}));
}

TEST(DecodeLibraryMarker, CommentsVotesEditsDeletes) {
  const std::string a = address_text(9);
  const std::string id(64, 'c');
  const std::string id_upper(64, 'C');
  EXPECT_EQ(decode("LIB1|comment|v1|" + id + "|-|" + a + "|" + hex("hi")),
            LibraryAction(LibraryCommentAction{id, std::nullopt, a, "hi"}));
  // Ids come back in lower case, and spaces around the parent id are dropped.
  EXPECT_EQ(decode("LIB1|comment|v1|" + id_upper + "| " + id + " |" + a + "|"),
            LibraryAction(LibraryCommentAction{id, id, a, ""}));
  // The "no parent" sign must be exactly "-": a space before it or an empty field is refused.
  EXPECT_FALSE(decode("LIB1|comment|v1|" + id + "| -|" + a + "|").has_value());
  EXPECT_FALSE(decode("LIB1|comment|v1|" + id + "||" + a + "|").has_value());
  EXPECT_FALSE(decode("LIB1|comment|v1|" + id + "|-|" + a + "|" + hex("12345678901")).has_value());

  // The target kind is trimmed and lower-cased, while the direction below must match "up" or
  // "down" exactly.
  EXPECT_EQ(decode("LIB1|vote|v1| Comment |" + id_upper + "|" + a + "|down"),
            LibraryAction(LibraryVoteAction{"comment", id, a, false}));
  EXPECT_EQ(decode("LIB1|vote|v1|post|" + id + "|" + a + "|up"),
            LibraryAction(LibraryVoteAction{"post", id, a, true}));
  EXPECT_FALSE(decode("LIB1|vote|v1|post|" + id + "|" + a + "|Up").has_value());
  EXPECT_FALSE(decode("LIB1|vote|v1|post|" + id + "|" + a + "| up").has_value());
  EXPECT_FALSE(decode("LIB1|vote|v1|page|" + id + "|" + a + "|up").has_value());

  // An edit body may fill every page of a post, but only one comment.
  const std::string long_body(48, 'x');
  EXPECT_EQ(decode("LIB1|edit|v1|post|" + id + "|" + a + "|" + hex("t") + "|" + hex("c") + "|" +
                   hex(long_body)),
            LibraryAction(LibraryEditAction{"post", id, a, "t", "c", long_body}));
  EXPECT_FALSE(decode("LIB1|edit|v1|post|" + id + "|" + a + "|||" + hex(long_body + "x"))
                   .has_value());
  EXPECT_FALSE(decode("LIB1|edit|v1|comment|" + id + "|" + a + "|||" + hex(std::string(11, 'x')))
                   .has_value());
  // A comment edit still checks its ignored title.
  EXPECT_FALSE(decode("LIB1|edit|v1|comment|" + id + "|" + a + "|" + hex("123456789") + "||")
                   .has_value());

  EXPECT_EQ(decode("LIB1|delete|v1|post|" + id + "|" + a),
            LibraryAction(LibraryDeleteAction{"post", id, a}));
  // The trailing separator adds an empty extra field, which is enough to refuse the marker.
  EXPECT_FALSE(decode("LIB1|delete|v1|post|" + id + "|" + a + "|").has_value());
}

// `text_or_error` holds the decoded text on success and the full error text otherwise. With a
// maximum of 2 bytes, up to 4 hex digits pass the length check: "48692" has 5 and is too long,
// while "486" passes it and then fails as odd hex. "C328" is sound hex, but C3 opens a two-byte
// UTF-8 sequence that 28 cannot continue.
TEST(DecodeLibraryTextField, ErrorTexts) {
  struct Case {
    std::string hex;
    uint64_t maximum;
    std::string text_or_error;
  } cases[] = {
      {"", 0, ""},
      {"4869", 2, "Hi"},
      {"7C0A", 2, "|\n"},
      {"486921", 2, "Library title exceeds 2 bytes"},
      {"48692", 2, "Library title exceeds 2 bytes"},  // length is judged before decoding
      {"486", 2, "invalid Library title encoding"},
      {"zz", 2, "invalid Library title encoding"},
      {"C328", 2, "Library title must be UTF-8"},
      {"4869", UINT64_MAX, "Hi"},
  };
  for (const Case& c : cases) {
    // The last argument is the field name that appears in the messages.
    auto text = decode_library_text_field(c.hex, c.maximum, "title");
    EXPECT_EQ(text.ok() ? text.value() : text.error().full_text(), c.text_or_error) << c.hex;
  }
  EXPECT_EQ(parse_library_target_kind(" POST ").value(), "post");
  EXPECT_EQ(parse_library_target_kind("").error().full_text(),
            "Library target kind must be post or comment");
}

}  // namespace
}  // namespace orv::protocols
