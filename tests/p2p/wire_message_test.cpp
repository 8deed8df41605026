#include "p2p/wire/wire_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "chain/records_json.h"
#include "p2p/wire/wire_decode_strict.h"
#include "p2p/wire_samples.h"
#include "util/json_errors.h"
#include "util/json_writer.h"

namespace orv::p2p {
namespace {

TEST(WireMessage, EveryKindRoundTripsThroughBothDecoders) {
  auto messages = test::one_message_of_every_kind();
  ASSERT_EQ(messages.size(), kWireMessageKinds);
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].index(), i);
    std::string text = encode_wire_message(messages[i]);
    EXPECT_EQ(text.rfind("{\"type\":\"" + std::string(kWireMessageTypeNames[i]) + "\"", 0), 0u);
    auto fast = read_wire_message(text + "\n");
    ASSERT_TRUE(fast.ok()) << text << ": " << fast.error().full_text();
    EXPECT_EQ(*fast, messages[i]) << text;
    auto strict = read_wire_message_strict(text + "\n");
    ASSERT_TRUE(strict.ok()) << text << ": " << strict.error().full_text();
    EXPECT_EQ(*strict, messages[i]) << text;
  }
}

TEST(WireMessage, ExactCompactEncoding) {
  const std::pair<WireMessage, std::string> cases[] = {
      {msg::Ping{7}, R"({"type":"ping","nonce":7})"},
      {msg::GetMempool{}, R"({"type":"get_mempool"})"},
      {msg::Reject{std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 16)},
       "{\"type\":\"reject\",\"reason\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"}"},
      {msg::Addr{}, R"({"type":"addr","addrs":[]})"},
      {msg::Inv{0, "", "0"}, R"({"type":"inv","height":0,"tip_hash":"","work":"0"})"},
      {msg::Chain{12, {}}, R"({"type":"chain","start_height":12,"blocks":[]})"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(encode_wire_message(message), text);
  EXPECT_EQ(encode_wire_message(msg::Ping{7}).size() + 1, 26u);  // the ping frame
}

std::string nested(size_t levels) {
  return R"({"type":"get_addr","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(WireMessage, DecoderTexts) {
  const std::string all_kinds =
      "one of `version`, `inv`, `get_headers`, `headers`, `get_chain`, `chain`, `block`, "
      "`submit_block`, `block_ack`, `tx`, `submit_tx`, `tx_ack`, `get_mempool`, `mempool`, "
      "`get_addr`, `addr`, `get_peer_list`, `peer_list`, `ping`, `pong`, `reject`";
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\n", "expected value at line 1 column 1"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"  \t\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"type\":\"ping\"", "EOF while parsing an object at line 1 column 14"},
      {"{\"type\":\"pi", "EOF while parsing a string at line 1 column 11"},
      {"{\"type\":\"get_addr\",\"x\":[1", "EOF while parsing a list at line 1 column 25"},
      {"{\"type\" \"ping\"}", "expected `:` at line 1 column 9"},
      {"{\"type\":\"ping\" \"nonce\":1}", "expected `,` or `}` at line 1 column 16"},
      {"{\"type\":\"get_addr\",\"x\":[1 2]}", "expected `,` or `]` at line 1 column 27"},
      {"{\"type\":\"get_addr\",\"x\":tru}", "expected ident at line 1 column 27"},
      {"{\"type\":\"ping\",\"nonce\":01}", "invalid number at line 1 column 25"},
      {"{\"type\":\"reject\",\"reason\":\"\\q\"}", "invalid escape at line 1 column 29"},
      {"{\"type\":\"reject\",\"reason\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 29"},
      {nested(128), "recursion limit exceeded at line 1 column 150"},
      {"{\"type\":\"ping\",\"nonce\":1} {}", "trailing characters at line 1 column 27"},
      {"{\"type\":\"ping\",\"nonce\":1}\r\n", ""},
      {"5", "invalid type: integer `5`, expected internally tagged enum WireMessage at line 1 column 1"},
      {"\"ping\"", "invalid type: string \"ping\", expected internally tagged enum WireMessage at line 1 column 6"},
      {"{\"nonce\":1}", "missing field `type` at line 1 column 11"},
      {"{\"type\":\"ping\",\"type\":\"ping\"}", "duplicate field `type` at line 1 column 21"},
      {"{\"type\":7}", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"{\"type\":null}", "invalid type: null, expected variant identifier at line 1 column 12"},
      {"{\"type\":\"Ping\"}", "unknown variant `Ping`, expected " + all_kinds + " at line 1 column 14"},
      {"{\"type\":\"ping\"}", "missing field `nonce`"},
      {"{\"nonce\":1,\"nonce\":2,\"type\":\"ping\"}", "duplicate field `nonce`"},
      {"{\"type\":\"get_headers\",\"from_height\":4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{\"type\":\"get_headers\",\"from_height\":5.0}",
       "invalid type: floating point `5.0`, expected u32"},
      {"{\"type\":\"get_headers\",\"from_height\":-1}", "invalid value: integer `-1`, expected u32"},
      {"{\"type\":\"get_headers\",\"from_height\":-0}", "invalid type: floating point `-0.0`, expected u32"},
      {"{\"type\":\"ping\",\"nonce\":18446744073709551616}",
       json_invalid_type(describe_json_float(18446744073709551616.0), "u64")},
      {"{\"type\":\"ping\",\"nonce\":null}", "invalid type: null, expected u64"},
      {"{\"type\":\"reject\",\"reason\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"type\":\"addr\",\"addrs\":{}}", "invalid type: map, expected a sequence"},
      {"{\"type\":\"peer_list\",\"peers\":[5]}", "invalid type: integer `5`, expected struct P2PObservedPeer"},
      {"{\"type\":\"tx\",\"tx\":true}", "invalid type: boolean `true`, expected struct Transaction"},
      {"{\"type\":\"block\",\"block\":{\"header\":{}}}", "missing field `version`"},
      // Order, unknown members and the kinds without fields.
      {"{\"extra\":[1,{\"a\":null}],\"nonce\":3,\"type\":\"ping\"}", ""},
      {"{\"type\":\"get_mempool\",\"txs\":5,\"x\":{}}", ""},
      {"\xEF\xBB\xBF{\"type\":\"get_addr\"}", "expected value at line 1 column 1"},
      // Another kind's field is still read for its syntax; names may be escaped.
      {R"({"type":"ping","nonce":1,"blocks":[tru]})", "expected ident at line 1 column 39"},
      {R"({"type":"ping","non\u0063e":1})", ""},
      {R"({"type":"chain","start_height":1,"blocks":[{} {}]})", "expected `,` or `]` at line 1 column 47"},
      {R"({"type":"chain","start_height":1,"blocks":[{"header":{]}]})", "key must be a string at line 1 column 55"},
      {"[\"ping\",1]", "invalid type: sequence, expected internally tagged enum WireMessage at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) {
    auto fast = read_wire_message(text);
    auto strict = read_wire_message_strict(text);
    EXPECT_EQ(fast.ok() ? "" : fast.error().full_text(), expected) << text;
    EXPECT_EQ(strict.ok() ? "" : strict.error().full_text(), expected) << text;
  }
  EXPECT_TRUE(read_wire_message(nested(127)).ok());
}

TEST(WireMessage, UnknownKindNamesAreEscapedAndCapped) {
  auto r = read_wire_message("{\"type\":\"a\\nb" + std::string(100, 'x') + "\"}");
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().full_text();
  EXPECT_EQ(text.rfind("unknown variant `a\\nb" + std::string(61, 'x') + "...`", 0), 0u) << text;
}

chain::Transaction transaction_with_script(size_t script_bytes, uint8_t fill) {
  chain::Transaction tx = test::sample_transaction(fill);
  tx.inputs[0].signature_script.assign(script_bytes, fill);
  return tx;
}

TEST(WireMessage, LargeRecordsDecodeOnManyThreadsAtOnce) {
  // Records above what a thread's parser takes go to the strict reader; several readers at
  // once, each reading twice, must all get their own message (and a refusal its own text).
  constexpr int kReaders = 4;
  std::vector<std::string> texts, errors(kReaders);
  std::vector<chain::Transaction> txs;
  for (int i = 0; i < kReaders; ++i) {
    txs.push_back(transaction_with_script((size_t{1} << 19) + i, static_cast<uint8_t>(i + 1)));
    texts.push_back(encode_wire_message(msg::Tx{txs.back()}));
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) {
        auto r = read_wire_message(texts[i]);
        if (!r.ok() || std::get<msg::Tx>(*r).tx != txs[i]) errors[i] = "wrong message";
        auto bad = read_wire_message(texts[i] + "x");
        if (bad.ok() || bad.error().full_text().rfind("trailing characters", 0) != 0) errors[i] = "wrong refusal";
      }
    });
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(errors[i], "") << i;
}

// A chain message of many large blocks, as a catch-up gets them, is read on several threads:
// the blocks keep their order, and a refused block anywhere gives the strict reader's text.
TEST(WireMessage, LongChainMessagesReadAsOnOneThread) {
  msg::Chain chain{500, {}};
  for (int i = 0; i < 40; ++i) {
    chain::Block block = test::sample_block(static_cast<uint8_t>(i));
    block.transactions.edit()[0].inputs[0].signature_script.assign(40000, static_cast<uint8_t>(i));
    chain.blocks.push_back(std::move(block));
  }
  const std::string text = encode_wire_message(chain);
  ASSERT_GT(text.size(), size_t{2} << 20);
  auto read = read_wire_message(text);
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  EXPECT_TRUE(std::get<msg::Chain>(*read) == chain);

  // Each case spoils the header of the block at `block` with `member` in place of its version.
  const std::string header = "\"header\":{\"version\":1,";
  const std::pair<size_t, std::string> spoiled[] = {{0, "\"version\":-1,"},
                                                    {17, "\"version\":\"1\","},
                                                    {39, "\"version\":4294967296,"},
                                                    {23, "\"versio\":1,"},
                                                    {31, "\"version\":1,,"}};
  for (const auto& [block, member] : spoiled) {
    size_t at = std::string::npos;
    for (size_t k = 0; k <= block; ++k) at = text.find(header, at + 1);
    ASSERT_NE(at, std::string::npos) << block;
    std::string bad = text;
    bad.replace(at, header.size(), "\"header\":{" + member);
    auto fast = read_wire_message(bad);
    auto strict = read_wire_message_strict(bad);
    ASSERT_FALSE(strict.ok()) << block;
    ASSERT_FALSE(fast.ok()) << block;
    EXPECT_EQ(fast.error().full_text(), strict.error().full_text()) << block;
  }
}

// A chain message of many blocks is encoded on several threads, a window of blocks at a time:
// over more windows than one at any thread count, with blocks of unequal sizes, the text is
// the one a single writer gives, through either way out, and a failing sink ends it at once.
TEST(WireMessage, LongChainMessagesEncodeAsOneWriterWould) {
  msg::Chain chain{77, {}};
  for (int i = 0; i < 2100; ++i) {
    chain::Block block = test::sample_block(static_cast<uint8_t>(i));
    if (i % 97 == 3) block.transactions.edit()[1].inputs[0].signature_script.assign(30000, static_cast<uint8_t>(i));
    chain.blocks.push_back(std::move(block));
  }
  std::string expected = R"({"type":"chain","start_height":77,"blocks":[)";
  for (size_t k = 0; k < chain.blocks.size(); ++k) {
    if (k != 0) expected += ',';
    JsonWriter one(expected);
    chain::write_json(one, chain.blocks[k]);
  }
  expected += "]}";

  EXPECT_TRUE(encode_wire_message(chain) == expected);
  std::string streamed;
  size_t calls = 0;
  ASSERT_TRUE(encode_chain_message_to(77, chain.blocks, [&](std::string_view piece) -> Status {
                ++calls;
                streamed.append(piece);
                return {};
              }).ok());
  EXPECT_TRUE(streamed == expected);
  auto read = read_wire_message(expected + "\n");
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  EXPECT_TRUE(std::get<msg::Chain>(*read) == chain);

  ASSERT_GT(calls, size_t{3});
  for (const size_t failing : {size_t{1}, size_t{2}, calls / 2, calls}) {
    size_t seen = 0;
    std::string sent;
    const Status status =
        encode_chain_message_to(77, chain.blocks, [&](std::string_view piece) -> Status {
          if (++seen == failing) return Error("peer write returned zero");
          sent.append(piece);
          return {};
        });
    ASSERT_FALSE(status.ok()) << failing;
    EXPECT_EQ(status.error().full_text(), "peer write returned zero") << failing;
    EXPECT_EQ(seen, failing) << "the sink was called again after it failed";
    EXPECT_TRUE(expected.compare(0, sent.size(), sent) == 0) << failing;
  }
}

// The record lists are cut in the same walk that finds their end; whatever the shape of the
// list, the message decodes as the strict reader has it (the same message or the same text).
TEST(WireMessage, RecordListsOfEveryShapeDecodeAsTheStrictReaderHasThem) {
  const std::string block_message = encode_wire_message(msg::Block{test::sample_block(9)});
  const std::string b = block_message.substr(block_message.find("\"block\":") + 8,
                                             block_message.size() - block_message.find("\"block\":") - 9);
  ASSERT_EQ(b.front(), '{');
  ASSERT_EQ(b.back(), '}');
  // The block with an unknown member first, whose text is `note`.
  const auto noted = [&](const std::string& note) { return "{\"note\":" + note + "," + b.substr(1); };
  const std::string lists[] = {
      "[]", "[ ]", "[" + b + "]", "[ " + b + " , " + b + " ]", "[\n" + b + "\t,\r" + b + "\n]",
      // Brackets, braces and commas in strings, and escapes that hide a quote.
      "[" + noted(R"("]},[{,")") + "," + b + "]", "[" + noted(R"("a\"]},{")") + "]",
      "[" + noted(R"("\\")") + "," + b + "]", "[" + noted(R"(["]",{"x":[]}])") + "]",
      // What a list of records may not be.
      "[" + b + ",]", "[," + b + "]", "[" + b + " " + b + "]", "[" + b + ",5]", "[5," + b + "]",
      "[\"x\"," + b + "]", "[" + b + "] ,", "[[]]", "[" + b + "," + b, "[" + b.substr(0, b.size() - 1) + "]",
      "[" + b + "}", "[" + noted(std::string(124, '[') + std::string(124, ']')) + "]",
      "[" + noted(std::string(125, '[') + std::string(125, ']')) + "]"};
  for (const std::string& list : lists) {
    // Every length around the 64-byte steps of the walk, with the list at the end or not.
    for (size_t pad = 0; pad < 70; ++pad) {
      for (const std::string& text :
           {R"({"type":"chain","start_height":3,"blocks":)" + list + std::string(pad, ' ') + "}",
            R"({"type":"chain","blocks":)" + list + std::string(pad, ' ') + R"(,"start_height":3})"}) {
        auto fast = read_wire_message(text);
        auto strict = read_wire_message_strict(text);
        ASSERT_EQ(fast.ok(), strict.ok()) << text;
        if (fast.ok()) {
          EXPECT_TRUE(*fast == *strict) << text;
        } else {
          EXPECT_EQ(fast.error().full_text(), strict.error().full_text()) << text;
        }
      }
    }
  }
  // The other record lists go the same way.
  const std::string header_message = encode_wire_message(test::one_message_of_every_kind()[3]);
  for (const std::string& text : {header_message, header_message.substr(0, header_message.size() - 2) + ",]}"}) {
    auto fast = read_wire_message(text);
    auto strict = read_wire_message_strict(text);
    ASSERT_EQ(fast.ok(), strict.ok()) << text;
    if (fast.ok()) EXPECT_TRUE(*fast == *strict) << text;
  }
}

// A text of exactly `bytes` bytes: the message's own members and an unknown member padded to fit.
std::string padded_to(std::string_view type, std::string_view members, size_t bytes) {
  std::string text = "{\"type\":\"" + std::string(type) + "\"" + std::string(members) + ",\"pad\":\"\"}";
  text.insert(text.size() - 2, bytes - text.size(), 'p');
  return text;
}

TEST(WireMessage, EachKindHasASizeFittingIt) {
  struct Case {
    std::string_view type;
    std::string_view members;
    uint64_t limit;
  };
  const Case cases[] = {
      {"ping", ",\"nonce\":1", kSmallWireFrameBytes},
      {"version", "", kSmallWireFrameBytes},
      {"addr", ",\"addrs\":[\"127.0.0.1:1\"]", kSmallWireFrameBytes},
      {"reject", ",\"reason\":\"x\"", kSmallWireFrameBytes},
      {"get_peer_list", "", kSmallWireFrameBytes},
      {"peer_list", ",\"peers\":[]", kPeerListFrameBytes},
  };
  for (const Case& c : cases) {
    for (auto* read : {&read_wire_message, &read_wire_message_strict}) {
      // At the limit the kind's own rules decide (a version without fields is refused for
      // them, not for its size); one byte more is refused for its size alone.
      auto at = (*read)(padded_to(c.type, c.members, c.limit));
      EXPECT_TRUE(at.ok() || at.error().full_text().rfind("missing field", 0) == 0) << c.type;
      auto above = (*read)(padded_to(c.type, c.members, c.limit + 1));
      EXPECT_EQ(above.ok() ? "" : above.error().full_text(), "message too large") << c.type;
    }
  }
  // Blocks, chains and the mempool are bound by the frame limit alone.
  for (std::string_view big : {"{\"type\":\"chain\",\"start_height\":0,\"blocks\":[]", "{\"type\":\"mempool\",\"txs\":[]"}) {
    std::string text = std::string(big) + ",\"pad\":\"" + std::string(kPeerListFrameBytes * 2, 'p') + "\"}";
    EXPECT_TRUE(read_wire_message(text).ok()) << big;
  }
  // A syntax error in the object still wins over the size.
  auto broken = read_wire_message(padded_to("ping", ",\"nonce\":1,\"x\":tru", kSmallWireFrameBytes * 2));
  EXPECT_EQ(broken.error().full_text().rfind("expected ident", 0), 0u);
}

}  // namespace

// ThreadSanitizer's runtime defines operator new itself (statically), so there the count
// cannot be taken.
#if defined(__SANITIZE_THREAD__)
#define ORV_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORV_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef ORV_COUNTS_ALLOCATIONS
#define ORV_COUNTS_ALLOCATIONS 1
#endif

// Bytes the calling thread allocated with operator new while counting is on.
thread_local bool counting_allocations = false;
thread_local size_t allocated_bytes = 0;

namespace {

size_t bytes_allocated_by(const std::function<void()>& work) {
  allocated_bytes = 0;
  counting_allocations = true;
  work();
  counting_allocations = false;
  return allocated_bytes;
}

TEST(WireMessage, MembersNoKindReadsCostNoMemory) {
  if (!ORV_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
  // Megabytes of an unknown member, made of the smallest values (the costliest for a
  // document), next to a chain whose one block is what the reader builds.
  std::string unread = "[";
  for (int i = 0; i < (1 << 21); ++i) unread += "0,";
  unread.back() = ']';
  const msg::Chain chain{7, {test::sample_block(3)}};
  std::string text = encode_wire_message(chain);
  text.insert(1, "\"unread\":" + unread + ",");
  for (auto* read : {&read_wire_message_in_place, &read_wire_message_strict}) {
    std::string padded = text + std::string(kWireTextPadding, ' ');
    Result<WireMessage> got = Error("not read");
    const size_t bytes = bytes_allocated_by([&] { got = (*read)(std::string_view(padded.data(), text.size())); });
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_EQ(std::get<msg::Chain>(*got), chain);
    EXPECT_LT(bytes, size_t{1} << 20) << "of a text of " << text.size() << " bytes";
  }
}

TEST(WireMessage, ALargeTransactionCostsAboutWhatItHolds) {
  // A script of small numbers is the costliest text per byte for a document (one tape entry
  // and two structural marks per byte); the decoder may spend about the script it builds.
  const chain::Transaction tx = transaction_with_script(size_t{4} << 20, 7);
  const std::string text = encode_wire_message(msg::Tx{tx});
  std::string padded = text + std::string(kWireTextPadding, ' ');
  Result<WireMessage> got = Error("not read");
  const size_t bytes =
      bytes_allocated_by([&] { got = read_wire_message_in_place(std::string_view(padded.data(), text.size())); });
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ(std::get<msg::Tx>(*got).tx, tx);
  EXPECT_LT(bytes, text.size()) << "of a text of " << text.size() << " bytes";
}

}  // namespace
}  // namespace orv::p2p

#if ORV_COUNTS_ALLOCATIONS
// Every plain form is replaced together, so that memory always goes back the way it came
// (a sanitizer's own forms must not meet these).
void* operator new(size_t size) {
  if (orv::p2p::counting_allocations) orv::p2p::allocated_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
