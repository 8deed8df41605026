#include "chain/byte_list_scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace orv::chain {
namespace {

struct Reading {
  bool ok = false;
  Bytes bytes;
  size_t end = 0;  // where the reading stopped, on success
};

// `list` holds the elements and the closing ']' (no '['), followed by `after`.
template <typename Read>
Reading read_with(const std::string& list, const std::string& after, Read read) {
  const std::string text = list + after;
  const char* p = text.data();
  const char* close = static_cast<const char*>(std::memchr(p, ']', text.size()));
  Reading r;
  if (close == nullptr) return r;
  r.ok = read(p, close, text.data() + text.size(), r.bytes);
  if (r.ok) r.end = static_cast<size_t>(p - text.data());
  return r;
}

Reading by_element(const std::string& list, const std::string& after) {
  return read_with(list, after, [](const char*& p, const char* close, const char*, Bytes& out) {
    return scan_byte_list_by_element(p, close, out);
  });
}
// The reading the processor takes: in windows where it can.
Reading wide(const std::string& list, const std::string& after) {
  return read_with(list, after, scan_byte_list);
}

std::string list_of(const Bytes& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

// Text after a list as the records have it, long enough for every window to be read whole,
// or none: the list ends the text and its last characters are read element by element.
const std::string kLongTail = ",\"sequence\":4294967295}]," + std::string(80, 'x');

TEST(ByteListScan, ReadsEveryListAsTheElementsSay) {
  Bytes every;
  for (int v = 0; v < 256; ++v) every.push_back(static_cast<uint8_t>(v));
  const Bytes ones(40, 7);      // 80 characters: a window of 32 elements and a rest
  const Bytes threes(30, 200);  // elements cut by the windows' edges
  Bytes mixed;
  for (int i = 0; i < 107; ++i) mixed.push_back(static_cast<uint8_t>(i * 37 % 256));
  for (const Bytes& bytes : {Bytes{0}, Bytes{255}, Bytes{9, 10, 99, 100}, every, ones, threes,
                             mixed}) {
    SCOPED_TRACE(list_of(bytes).substr(0, 40));
    for (const std::string& after : {kLongTail, std::string()}) {
      for (const Reading& r : {by_element(list_of(bytes), after), wide(list_of(bytes), after)}) {
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.bytes, bytes);
        EXPECT_EQ(r.end, list_of(bytes).size());
      }
    }
  }
}

TEST(ByteListScan, RefusesWhatIsNotOneToThreeDigitsUpTo255) {
  // Each fault placed first, inside the first window, at its edge, in the next one and last,
  // in a list long enough (about 200 characters) to be read in windows.
  std::vector<std::string> good;
  for (int i = 0; i < 60; ++i) good.push_back(std::to_string(i * 7 % 256));
  const std::vector<std::string> faults = {"256", "999", "1000", "00", "01", "012", "",
                                           "-1",  "+1",  "1.5",  "1e2", " 1", "1 ", "\x80"};
  for (const std::string& fault : faults) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{17}, size_t{18}, size_t{30}, good.size() - 1}) {
      std::string list;
      for (size_t i = 0; i < good.size(); ++i) list += (i > 0 ? "," : "") + (i == at ? fault : good[i]);
      list += "]";
      SCOPED_TRACE("element " + std::to_string(at) + " as \"" + fault + "\"");
      for (const std::string& after : {kLongTail, std::string()}) {
        EXPECT_FALSE(by_element(list, after).ok);
        EXPECT_FALSE(wide(list, after).ok);
      }
    }
  }
}

// Random lists with random damage: both readings take the same lists, with the same bytes,
// and stop at the same place.
TEST(ByteListScan, BothReadingsAgreeOnDamagedLists) {
  if (!wide_byte_list_scan_available()) {
    std::printf("this processor reads byte lists element by element only\n");
  }
  std::mt19937 rng(20261220);
  const std::string alphabet = "0123456789,,,]x -";
  size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes(rng() % 150 + 1);
    for (uint8_t& b : bytes) {
      // Lengths of one, two and three digits alike.
      const int kind = static_cast<int>(rng() % 3);
      b = static_cast<uint8_t>(kind == 0 ? rng() % 10 : kind == 1 ? 10 + rng() % 90 : 100 + rng() % 156);
    }
    std::string list = list_of(bytes);
    const int damage = static_cast<int>(rng() % 4);
    for (int d = 0; d < damage; ++d) {
      const size_t at = rng() % list.size();
      list[at] = alphabet[rng() % alphabet.size()];
    }
    if (list.find(']') == std::string::npos) list += ']';
    const std::string after = rng() % 2 == 0 ? kLongTail : std::string(rng() % 4, '}');
    const Reading a = by_element(list, after);
    const Reading b = wide(list, after);
    ASSERT_EQ(a.ok, b.ok) << list;
    if (a.ok) {
      ++taken;
      ASSERT_EQ(a.bytes, b.bytes) << list;
      ASSERT_EQ(a.end, b.end) << list;
    }
  }
  // The damage left enough lists whole for the agreement on them to mean something.
  EXPECT_GT(taken, 2000u);
}

}  // namespace
}  // namespace orv::chain
