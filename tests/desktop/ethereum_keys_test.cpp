/*
 * Pins hashing, address text, private key parsing, RLP and transaction signing to known results.
 * The parts build on each other: a signed transaction is an RLP list whose Keccak hash is signed,
 * so the hash and RLP tests help to place a failure in the signing ones. Keys and addresses are
 * also tried in malformed forms with exact error texts, because the import and signing paths
 * accept different spellings.
 */
#include "desktop/external/ethereum_keys.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace orv::desktop {
namespace {

std::string hex(const std::vector<uint8_t>& bytes) { return hex_encode(bytes); }
std::string hex(const std::array<uint8_t, 32>& bytes) { return hex_encode(bytes.data(), bytes.size()); }

// 0x4646…46, the key of the published replay-protection example.
std::string key46() {
  std::string key;
  for (int i = 0; i < 32; ++i) key += "46";
  return key;
}
const std::string kKey46 = key46();

// NIST SHA3-256 pads its input differently and gives other digests for the same texts, so these
// values catch the wrong variant.
TEST(Keccak, PublishedDigests) {
  EXPECT_EQ(hex(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex(keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(ChecksumAddress, PublishedExamplesComeOutUnchanged) {
  for (const char* address : {"0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
                              "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
                              "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                              "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    // The input is lowered first, so the capitals in the result can only come from the checksum
    // and not from the text passed in.
    std::string lower(address);
    // std::tolower is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Result<std::string> parsed = parse_ethereum_address(lower);
    ASSERT_TRUE(parsed.ok()) << address;
    EXPECT_EQ(*parsed, address);
  }
}

TEST(ParseAddress, AnyCaseAndPrefixGivesTheChecksummedTextAndMalformedTextsFail) {
  const std::string digits = "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {digits, "0x" + digits, "0X" + upper, "  0x" + upper + "\n"}) {
    Result<std::string> parsed = parse_ethereum_address(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  }
  // One digit short, one too many, a non-hex digit, nothing, a doubled prefix and an inner space.
  // The doubled prefix is cut to 38 digits so that 40 characters remain after one "0x": it must
  // fail on the "x" and not on its length.
  for (const std::string& text : {digits.substr(1), digits + "a", "0x" + digits.substr(1) + "g", std::string(),
                                  "0x0x" + digits.substr(2), "0x " + digits}) {
    Result<std::string> parsed = parse_ethereum_address(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().full_text(), "invalid Ethereum address");
    EXPECT_FALSE(is_ethereum_address(text));
  }
}

TEST(PrivateKey, ImportRule) {
  // White space around the key and upper-case digits are accepted; 64 times "A" is 32 bytes of
  // 0xaa.
  Result<EthSecret> spaced = parse_ethereum_private_key("  0x" + std::string(64, 'A') + " \t");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(hex_encode(spaced->data(), 32), std::string(64, 'a'));
  struct Case {
    std::string text;
    std::string error;
  };
  // The order of the secp256k1 group. Valid keys run from 1 to one below it, so zero and the order
  // itself are the nearest values outside. Both have the right length and fail with the range
  // error, not the hex one.
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  for (const Case& c : std::vector<Case>{
           {std::string(63, '1'), "Ethereum private key must be 32 bytes hex"},
           {std::string(65, '1'), "Ethereum private key must be 32 bytes hex"},
           {std::string(63, '1') + "z", "Ethereum private key must be 32 bytes hex"},
           {std::string(64, '0'), "invalid secp256k1 private key: malformed or out-of-range secret key"},
           {order, "invalid secp256k1 private key: malformed or out-of-range secret key"},
       }) {
    Result<EthSecret> parsed = parse_ethereum_private_key(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().full_text(), c.error) << c.text;
  }
}

TEST(PrivateKey, AddressOfKnownKeyAndGeneratedKeysDiffer) {
  Result<EthSecret> secret = parse_ethereum_private_key(kKey46);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(*ethereum_address_from_secret(*secret), "0x9j8J44j817r6r4553T3545xj85r3LBn0D7229Y2P");
  Result<EthSecret> a = generate_ethereum_secret();
  Result<EthSecret> b = generate_ethereum_secret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Feeding a generated key back through the import rule shows that it is in range.
  EXPECT_TRUE(parse_ethereum_private_key(hex_encode(a->data(), 32)).ok());
}

TEST(Rlp, PublishedExamples) {
  // Taking a string_view keeps the length explicit, which the zero-byte case below depends on.
  auto bytes = [](std::string_view text) { return rlp_encode_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()); };
  EXPECT_EQ(hex(bytes("dog")), "83646f67");
  // "cat" and "dog" take 4 bytes each with their 0x83 prefix, so the list header is 0xc0 + 8.
  EXPECT_EQ(hex(rlp_encode_list({bytes("cat"), bytes("dog")})), "c88363617483646f67");
  EXPECT_EQ(hex(bytes("")), "80");
  EXPECT_EQ(hex(rlp_encode_list({})), "c0");
  // Zero is the empty string 80 and not the byte 00, since integers carry no leading zero bytes.
  EXPECT_EQ(hex(rlp_encode_uint(0)), "80");
  EXPECT_EQ(hex(rlp_encode_uint(5)), "05");
  EXPECT_EQ(hex(rlp_encode_uint(15)), "0f");
  EXPECT_EQ(hex(rlp_encode_uint(127)), "7f");
  // Up to 127 a byte stands for itself. From 128 on it would read as a prefix, so it gets the
  // length prefix 81.
  EXPECT_EQ(hex(rlp_encode_uint(128)), "8180");
  EXPECT_EQ(hex(rlp_encode_uint(1024)), "820400");
  // The length 1 has to be given, because the literal alone would end at the zero byte and encode
  // as empty.
  EXPECT_EQ(hex(bytes(std::string_view("\x00", 1))), "00");
  // The set-theoretic three: [ [], [[]], [ [], [[]] ] ].
  const std::vector<uint8_t> empty = rlp_encode_list({});
  const std::vector<uint8_t> one = rlp_encode_list({empty});
  // The payload is c0, c1c0 and c3c0c1c0, which is 1 + 2 + 4 = 7 bytes, hence the header c7.
  EXPECT_EQ(hex(rlp_encode_list({empty, one, rlp_encode_list({empty, one})})), "c7c0c1c0c3c0c1c0");
  const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";
  // The text is 56 bytes, one over the 55 that fit a short header, so the length moves to its own
  // byte: b7 + 1, then 0x38.
  EXPECT_EQ(hex(bytes(lorem)).substr(0, 4), "b838");
  // 1024 takes two length bytes, so the prefix is b7 + 2 = b9, followed by 0400. For lists the
  // base is f7 in place of b7.
  EXPECT_EQ(hex(rlp_encode_length(1024, 0x80)), "b90400");
  EXPECT_EQ(hex(rlp_encode_length(56, 0xC0)), "f838");
}

TEST(SignTransaction, PublishedReplayProtectedExample) {
  // Nonce 9, 20 gwei, gas 21000, to 0x3535…35, 1 ether, no data, chain id 1.
  const std::string to35 = "0x3535353535353535353535353535353535353535";
  const BigUint gwei20("20000000000");
  const BigUint ether("1000000000000000000");
  const EthAddressBytes to_bytes = *ethereum_address_bytes(to35);
  // The signing payload: six transaction fields, then the chain id and two empty strings where the
  // signature will go. Including the chain id ties the signature to one chain.
  const std::vector<uint8_t> payload = rlp_encode_list(
      {rlp_encode_uint(9), rlp_encode_uint(gwei20), rlp_encode_uint(21000), rlp_encode_bytes(to_bytes.data(), 20),
       rlp_encode_uint(ether), rlp_encode_bytes(nullptr, 0), rlp_encode_uint(1), rlp_encode_bytes(nullptr, 0),
       rlp_encode_bytes(nullptr, 0)});
  // Payload and hash are checked on their own, so a wrong signature below can be told apart from a
  // wrong encoding.
  EXPECT_EQ(hex(payload),
            "ec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080");
  EXPECT_EQ(hex(keccak256(payload.data(), payload.size())),
            "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  // Here v is 0x25 = 37, which is 1 * 2 + 35. The exact match also needs deterministic signing,
  // since a random nonce would change r and s.
  const std::string expected =
      "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc2195"
      "fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
  // The signer removes repeated "0x" prefixes from the key, and the result must not depend on
  // them.
  for (const std::string& key : {kKey46, "0x" + kKey46, "0x0x" + kKey46}) {
    Result<std::vector<uint8_t>> signed_tx = sign_ethereum_transaction(key, 1, 9, gwei20, 21000, to35, ether, {});
    ASSERT_TRUE(signed_tx.ok()) << signed_tx.error().full_text();
    EXPECT_EQ(hex(*signed_tx), expected);
  }
}

// The v field at `v_at`: a single byte or a short string of big-endian bytes.
uint64_t signed_v(const std::vector<uint8_t>& tx, size_t v_at) {
  // Chain 1 gives 37 or 38, a single byte below 0x80. Chain 31337 gives 62709 or 62710; the first
  // is stored as 82f4f5, so the loop reads two bytes.
  if (tx[v_at] < 0x80) return tx[v_at];
  uint64_t v = 0;
  for (size_t i = 0; i < size_t(tx[v_at] - 0x80); ++i) v = (v << 8) | tx[v_at + 1 + i];
  return v;
}

TEST(SignTransaction, ChainIdSetsVAndIsBounded) {
  const std::string to = "0x3535353535353535353535353535353535353535";
  // List header f8 xx, nonce 80, price 0x, gas 825208, to 94+20, value 80, data 80: v at 30.
  // Several prices give different signatures, so both recovery ids are likely to be seen.
  for (uint64_t chain : {uint64_t{1}, uint64_t{11155111}, uint64_t{31337}}) {
    for (uint64_t price : {1, 2, 3, 4}) {
      Result<std::vector<uint8_t>> tx = sign_ethereum_transaction(kKey46, chain, 0, price, 21000, to, 0, {});
      ASSERT_TRUE(tx.ok());
      // Header 2, nonce 1, price 1, gas 3, address 21, value 1 and data 1 add up to 30. The offset
      // holds only while the price stays below 128 and so takes one byte.
      const uint64_t v = signed_v(*tx, 2 + 1 + 1 + 3 + 21 + 1 + 1);
      EXPECT_TRUE(v == chain * 2 + 35 || v == chain * 2 + 36) << chain << " v " << v;
    }
  }
  // The largest accepted id is 9223372036854775788. Twice that plus 36 is 18446744073709551612,
  // which still fits in 64 bits.
  EXPECT_TRUE(sign_ethereum_transaction(kKey46, kMaxEthereumChainId, 0, 1, 21000, to, 0, {}).ok());
  Result<std::vector<uint8_t>> too_large = sign_ethereum_transaction(kKey46, kMaxEthereumChainId + 1, 0, 1, 21000, to, 0, {});
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().full_text(), "chain id 9223372036854775789 is too large to sign for");
  Result<std::vector<uint8_t>> free = sign_ethereum_transaction(kKey46, 1, 0, 0, 21000, to, 0, {});
  ASSERT_FALSE(free.ok());
  EXPECT_EQ(free.error().full_text(), "gas price must be greater than zero");
}

// In the first case key and address are both bad and the address error wins, so the address is
// checked first. 62 digits decode to 31 bytes and fail as a key, while 63 digits already fail as
// hex. Unlike the import rule, signing does not trim spaces, and its key error lacks the import's
// leading text.
TEST(SignTransaction, RefusalsInOrder) {
  const std::string to = "0x3535353535353535353535353535353535353535";
  struct Case {
    std::string key;
    std::string to;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"zz", "0x35", "invalid Ethereum address"},
           {std::string(62, '6'), to, "malformed or out-of-range secret key"},
           {std::string(64, '0'), to, "malformed or out-of-range secret key"},
           {std::string(63, '6'), to, "Odd number of digits"},
           {" " + kKey46 + " ", to, "Invalid character ' ' at position 0"},
       }) {
    Result<std::vector<uint8_t>> tx = sign_ethereum_transaction(c.key, 1, 0, 1, 21000, c.to, 0, {});
    ASSERT_FALSE(tx.ok()) << c.key;
    EXPECT_EQ(tx.error().full_text(), c.error) << c.key;
  }
}

TEST(SignTransaction, TransferFieldsAreEncodedAsStrings) {
  Result<std::vector<uint8_t>> tx =
      sign_ethereum_transaction(kKey46, 1, 0, 1, 21000, "0x3535353535353535353535353535353535353535", 0, {});
  ASSERT_TRUE(tx.ok());
  const std::string h = hex(*tx);
  // nonce 0 -> 80, price 1 -> 01, gas -> 825208, to -> 94…, value 0 -> 80, data -> 80.
  EXPECT_EQ(h.substr(4, 2 + 2 + 6 + 42 + 2 + 2), "8001825208943535353535353535353535353535353535353535" "8080");
}

}  // namespace
}  // namespace orv::desktop
