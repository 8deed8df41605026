// The official file layout, the tail size of a URL and the readers of the tip and tail records.
#include "sync/official/official_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "official_fixture.h"

namespace orv::sync {
namespace {

// The variable is cleared first because an inherited value could replace the default host that
// every expected URL below is built from.
TEST(OfficialFiles, UrlLayoutPerNetwork) {
  ::unsetenv(kOfficialDownloadHostVariable.data());
  const std::string host = "https://" + std::string(kOfficialDownloadHost);
  EXPECT_EQ(official_tip_url("mainnet"),
            std::vector<std::string>{host + "/mainnet/snapshots/tip.json"});
  // Vector equality compares order too, so the tails must come smallest first, from 64 up to 4096
  // blocks.
  EXPECT_EQ(official_tail_urls("testnet"),
            (std::vector<std::string>{host + "/testnet/snapshots/tail-64.json",
                                      host + "/testnet/snapshots/tail-256.json",
                                      host + "/testnet/snapshots/tail-1024.json",
                                      host + "/testnet/snapshots/tail-2048.json",
                                      host + "/testnet/snapshots/tail-4096.json"}));
  EXPECT_EQ(official_full_snapshot_urls("mainnet"),
            (std::vector<std::string>{host + "/mainnet/snapshots/chain.json",
                                      host + "/mainnet/canonical-chain.json"}));
  // Names match exactly: "Mainnet" differs from "mainnet" only in case and still gets no URLs, and
  // an unknown or empty name yields an empty list rather than an error.
  for (const char* network : {"regtest", "regtest-lan", "Mainnet", ""}) {
    EXPECT_TRUE(official_tip_url(network).empty()) << network;
    EXPECT_TRUE(official_tail_urls(network).empty()) << network;
    EXPECT_TRUE(official_full_snapshot_urls(network).empty()) << network;
  }
}

// An override counts only as a bare host with an optional port. A value with a path, a query, user
// info or a space is dropped whole and the default host is used, never a trimmed part of it.
TEST(OfficialFiles, HostOverrideTakesOnlyAPlainHost) {
  struct Case {
    const char* value;
    std::string host;
  } cases[] = {
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"mirror.example", "mirror.example"},
      {"", std::string(kOfficialDownloadHost)},
      {"evil.example/x?", std::string(kOfficialDownloadHost)},
      {"user@evil.example", std::string(kOfficialDownloadHost)},
      {"a b", std::string(kOfficialDownloadHost)},
  };
  // Each pass overwrites the variable and asks again within one process, so the host has to be
  // read from the environment on every call; a value cached at the first call would fail the
  // second case.
  for (const Case& c : cases) {
    ::setenv(kOfficialDownloadHostVariable.data(), c.value, 1);
    EXPECT_EQ(official_download_host(), c.host) << c.value;
  }
  ::unsetenv(kOfficialDownloadHostVariable.data());
  // Unset is a separate case from the empty value in the table, and both give the default.
  EXPECT_EQ(official_download_host(), kOfficialDownloadHost);
}

// 4294967295, the largest uint32_t, is the answer for a URL without a usable size. A tail really
// named 4294967295 gives the same number, so the two can't be told apart. A leading plus is
// accepted and a minus is not. One more, 4294967296, overflows and falls back instead of wrapping
// to 0. A piece that fails to parse doesn't end the search: tail-1x.json is passed over and
// tail-9.json gives 9.
TEST(OfficialFiles, TailSizeFromUrl) {
  struct Case {
    const char* url;
    uint32_t size;
  } cases[] = {
      {"https://h/mainnet/snapshots/tail-1024.json", 1024},
      {"https://h/x/tail-+7.json", 7},
      {"tail-64.json", 64},
      {"https://h/tail-.json", 4294967295u},
      {"https://h/tail--5.json", 4294967295u},
      {"https://h/tail-99999999999.json", 4294967295u},
      {"https://h/tail-4294967295.json", 4294967295u},
      {"https://h/tail-4294967296.json", 4294967295u},
      {"https://h/tail-12.json.bak", 4294967295u},
      {"https://h/tail-1x.json/tail-9.json", 9},  // the first piece that qualifies
      {"https://h/tail-3.json/tail-9.json", 3},
      {"https://h/snapshots/chain.json", 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(tail_size_from_url(c.url), c.size) << c.url;
}

// The reader takes a record either as an object with named fields or as an array with the same
// five values in fixed order.
TEST(OfficialFiles, TipRecordReader) {
  const std::string hash(64, 'a');
  // The unknown "extra" member, nested array included, has to be skipped without disturbing the
  // fields after it.
  Result<OfficialTipSnapshot> object = read_official_tip_snapshot(
      R"({"extra":{"x":[1]},"network":"testnet","height":7,"tip_hash":")" + hash +
      R"(","chain_sha256":null})");
  ASSERT_TRUE(object.ok()) << object.error().full_text();
  EXPECT_EQ(object->network, "testnet");
  EXPECT_EQ(object->height, 7u);
  // An explicit null, as here, and an absent member, as in the next check, both leave the optional
  // empty.
  EXPECT_FALSE(object->chain_sha256);
  EXPECT_FALSE(object->published_at_unix);

  Result<OfficialTipSnapshot> array =
      read_official_tip_snapshot(R"(["mainnet",9,"h","ABCD",1700000000])");
  ASSERT_TRUE(array.ok()) << array.error().full_text();
  // The digest comes back as written: its case is kept and its length isn't checked at this stage.
  EXPECT_EQ(array->chain_sha256, "ABCD");
  EXPECT_EQ(array->published_at_unix, 1700000000u);

  // Height 4294967296 is one past the uint32_t range and must be refused, not cut to 0. The object
  // form may leave out the two optional fields, but the array form needs all five places, so three
  // values fail. Text after a complete record is an error as well.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"network":"t","height":1})", "missing field `tip_hash`"},
      {R"({"network":"t","height":1,"tip_hash":"h","height":2})", "duplicate field `height`"},
      {R"({"network":"t","height":4294967296,"tip_hash":"h"})", "expected u32"},
      {R"({"network":"t","height":-1,"tip_hash":"h"})", "expected u32"},
      {R"({"network":"t","height":1,"tip_hash":"h","published_at_unix":"x"})", "expected u64"},
      {R"(["t",1,"h"])", "invalid length 3, expected struct OfficialTipSnapshot with 5 elements"},
      {R"("tip")", "expected struct OfficialTipSnapshot"},
      {R"({"network":"t","height":1,"tip_hash":"h"} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const Bad& b : bad) {
    Result<OfficialTipSnapshot> got = read_official_tip_snapshot(b.text);
    ASSERT_FALSE(got.ok()) << b.text;
    // Only a part of the message is matched, so the reader may add context around it.
    EXPECT_NE(got.error().full_text().find(b.error), std::string::npos)
        << b.text << " -> " << got.error().full_text();
  }
}

// Genesis sits at index 0, so three mined blocks make heights 0 to 3. A tail from 2 therefore
// holds blocks 2 and 3, and its second entry is the builder's block 3.
TEST(OfficialFiles, TailRecordReader) {
  test::ChainBuilder builder(test::official_test_config());
  ASSERT_TRUE(builder.mine_empty_blocks(3, test::fixed_key(1)).ok());
  Result<OfficialTailSnapshot> tail =
      read_official_tail_snapshot(test::tail_json("testnet", builder.blocks(), 2));
  ASSERT_TRUE(tail.ok()) << tail.error().full_text();
  EXPECT_EQ(tail->start_height, 2u);
  EXPECT_EQ(tail->tip_height, 3u);
  EXPECT_EQ(tail->tip_hash, test::tip_hex(builder.blocks()));
  ASSERT_EQ(tail->blocks.size(), 2u);
  EXPECT_EQ(tail->blocks[1], builder.blocks()[3]);

  // Unlike the tip record, all five fields are required here. Arrays of four and of six values
  // both fail, so surplus values aren't ignored.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"network":"t","start_height":1,"tip_height":1,"tip_hash":"h"})", "missing field `blocks`"},
      {R"(["t",1,1,"h"])", "expected struct OfficialTailSnapshot with 5 elements"},
      {R"(["t",1,1,"h",[],0])", "expected struct OfficialTailSnapshot with 5 elements"},
      {R"({"network":"t","start_height":1,"tip_height":1,"tip_hash":"h","blocks":{}})",
       "expected a sequence"},
      {R"({"network":"t","start_height":1,"tip_height":1,"tip_hash":"h","blocks":[7]})",
       "expected struct Block"},
      {"null", "expected struct OfficialTailSnapshot"},
  };
  for (const Bad& b : bad) {
    Result<OfficialTailSnapshot> got = read_official_tail_snapshot(b.text);
    ASSERT_FALSE(got.ok()) << b.text;
    EXPECT_NE(got.error().full_text().find(b.error), std::string::npos)
        << b.text << " -> " << got.error().full_text();
  }
}

}  // namespace
}  // namespace orv::sync
