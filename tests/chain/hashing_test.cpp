// Expected digests were computed with python3 hashlib and are written in as constants.

#include "records/hashing.h"

#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace orv::chain {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes the bytes in the order they are stored, so the expected strings can be read from left to
// right as offsets.
std::string hex(ByteSpan b) { return hex_encode(b.data(), b.size()); }

// Takes the value without looking at the result first, so only well-formed hex literals belong
// here. The same goes for the hash helper below.
Bytes unhex(std::string_view text) { return hex_decode(text).value(); }

Hash32 hash_of(std::string_view text) { return parse_hash32_hex(text).value(); }

TEST(HashingTest, Sha256AndDoubleSha256KnownAnswers) {
  struct Case {
    std::string message, sha256, sha256d;
  };
  // The last message is 56 bytes long, the shortest length at which the SHA-256 padding no longer
  // fits in the first 64-byte block and a second one is needed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "0cffe17f68954dac3a84fb1458bd5ec99209449749b2b308b7cb55812f9563af"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(sha256_once(bytes_of(c.message))), c.sha256) << c.message;
    // The second round hashes the 32 raw digest bytes of the first, not their hex text.
    EXPECT_EQ(hex(double_sha256(bytes_of(c.message))), c.sha256d) << c.message;
  }
}

TEST(HashingTest, Ripemd160AndHash160KnownAnswers) {
  EXPECT_EQ(hex(ripemd160(bytes_of(""))), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  EXPECT_EQ(hex(ripemd160(bytes_of("abc"))), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  EXPECT_EQ(hex(ripemd160(bytes_of("message digest"))),
            "5d0689ef49d2fae572b881b123a85ffa21595f36");
  // The compressed generator point of secp256k1.
  Bytes g = unhex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // The 33 key bytes go through SHA-256 first and RIPEMD-160 after it, which gives 20 bytes.
  EXPECT_EQ(hex(hash160(g)), "751e76e8199196d454941c45d1b3a323f1433bd6");
}

TEST(HashingTest, CompactSizeTable) {
  struct Case {
    uint64_t n;
    std::string bytes;
  };
  // Both sides of each size step. Up to 252 the value is its own byte; above that a marker of fd,
  // fe or ff is followed by 2, 4 or 8 little-endian bytes, so 65536 becomes fe 00 00 01 00.
  const Case cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {65535, "fdffff"},
      {65536, "fe00000100"},
      {4294967295ull, "feffffffff"},
      {4294967296ull, "ff0000000001000000"},
      {UINT64_MAX, "ffffffffffffffffff"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out = {0xAA};  // appends, keeps what is there
    write_compact_size(out, c.n);
    EXPECT_EQ(hex(out), "aa" + c.bytes) << c.n;
  }
}

TEST(HashingTest, HeaderFormAndHash) {
  BlockHeader h;
  h.version = 2;
  // The two hashes get the bytes 0 to 31 and 32 to 63, so swapped fields or reversed bytes would
  // show in the output.
  for (int i = 0; i < 32; ++i) {
    h.prev_block_hash[i] = static_cast<uint8_t>(i);
    h.merkle_root[i] = static_cast<uint8_t>(32 + i);
  }
  h.time = 1700000000;
  h.bits = 0x1d00ffff;
  h.nonce = 42;
  // The 80 bytes are the version, two hashes of 32 bytes, then time, bits and nonce at 4 bytes
  // each. Integers are little-endian: 1700000000 is 0x6553f100 and appears as 00f15365, while the
  // hashes keep their stored order.
  EXPECT_EQ(hex(serialize_block_header(h)),
            "02000000000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
            "00f15365ffff001d2a000000");
  EXPECT_EQ(hash32_to_hex(block_header_hash(h)),
            "65195d68c9b1987adf572f75f77d2fbf709b809a4219c9571226695deabdef51");
  h.nonce = 43;
  EXPECT_NE(hash32_to_hex(block_header_hash(h)),
            "65195d68c9b1987adf572f75f77d2fbf709b809a4219c9571226695deabdef51");
}

// The smallest transaction used here: one input with an empty script and no outputs. Tests add to
// it, so their expected offsets rest on its layout.
Transaction one_input_tx() {
  Transaction tx;
  tx.version = 1;
  TxIn in;
  for (int i = 0; i < 32; ++i) in.previous_output.txid[i] = static_cast<uint8_t>(i);
  in.previous_output.vout = 5;
  in.sequence = 0xFFFFFFFF;
  tx.inputs.push_back(in);
  return tx;
}

// The standard pay-to-public-key-hash script of 25 bytes: three opening bytes, a 20-byte hash made
// of one repeated value, and two closing opcodes.
Bytes p2pkh_script(uint8_t fill) {
  Bytes s = {0x76, 0xa9, 0x14};
  s.insert(s.end(), 20, fill);
  s.push_back(0x88);
  s.push_back(0xac);
  return s;
}

TEST(HashingTest, FiftyOneByteTransaction) {
  Transaction tx = one_input_tx();
  std::vector<uint8_t> bytes = serialize_transaction_canonical(tx);
  // The sum is 4 for the version, 1 for the input count, 36 for the outpoint, 1 for the empty
  // script's length, 4 for the sequence, 1 for the output count and 4 for the locktime.
  ASSERT_EQ(bytes.size(), 51u);
  EXPECT_EQ(hex(bytes),
            "0100000001000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "0500000000ffffffff0000000000");
  EXPECT_EQ(hash32_to_hex(compute_txid(tx)),
            "d4bcf005edf8b8be0cc98ff1f04a9d1c885a64fbb536716c0cafb6bfa08f7779");
}

TEST(HashingTest, LongScriptGetsThreeByteLength) {
  Transaction tx = one_input_tx();
  // 253 is the first length that does not fit in a single length byte. The field grows from 1 byte
  // to 3, hence the extra 2 in the size, and it begins at 4 + 1 + 36 = 41.
  tx.inputs[0].signature_script.assign(253, 0x51);
  std::vector<uint8_t> bytes = serialize_transaction_canonical(tx);
  ASSERT_EQ(bytes.size(), 51u + 2 + 253);
  EXPECT_EQ(hex(ByteSpan(bytes).subspan(41, 3)), "fdfd00");
}

TEST(HashingTest, SigningModeReplacesOnlyTheSignedInputScript) {
  Transaction tx;
  tx.version = 1;
  // The inputs differ in txid, index and script, so a script placed in the wrong input cannot go
  // unnoticed.
  for (uint8_t i = 0; i < 3; ++i) {
    TxIn in;
    in.previous_output.txid.fill(i);
    in.previous_output.vout = i;
    in.signature_script = {0xde, 0xad, i};
    in.sequence = 0xFFFFFFFE;
    tx.inputs.push_back(in);
  }
  tx.outputs.push_back(TxOut{5000, p2pkh_script(0)});
  tx.locktime = 7;
  Bytes spk = p2pkh_script(0);
  // Input 1 carries the 25-byte script being spent (length 19 in hex), and inputs 0 and 2 have a
  // length of 00. The outpoints, sequences, output and locktime are all still there, so a
  // signature covers them.
  const std::string signing_hex =
      "010000000300000000000000000000000000000000000000000000000000000000000000000000000000"
      "feffffff0101010101010101010101010101010101010101010101010101010101010101010000001976"
      "a914000000000000000000000000000000000000000088acfeffffff0202020202020202020202020202"
      "0202020202020202020202020202020202020200000000feffffff0188130000000000001976a9140000"
      "00000000000000000000000000000000000088ac07000000";
  EXPECT_EQ(hex(serialize_transaction_canonical(tx, SigningRequest{1, spk})), signing_hex);
  // Identifier mode keeps each input's own script.
  std::vector<uint8_t> id_bytes = serialize_transaction_canonical(tx);
  // Offset 41 is where the first input's script begins: its length 3, then de ad 00.
  EXPECT_EQ(hex(ByteSpan(id_bytes).subspan(41, 4)), "03dead00");
  // An index past the inputs empties every script.
  std::vector<uint8_t> none = serialize_transaction_canonical(tx, SigningRequest{3, spk});
  // Each of the three inputs shrinks to 36 + 1 + 4 = 41 bytes; the single output adds 8 + 1 + 25.
  EXPECT_EQ(none.size(), 4 + 1 + 3 * 41 + 1 + 8 + 1 + 25 + 4u);
}

TEST(HashingTest, SignatureHash) {
  Transaction tx = one_input_tx();
  Bytes spk;
  spk = {0x76, 0xa9, 0x14};
  for (uint8_t i = 0; i < 20; ++i) spk.push_back(i);
  spk.push_back(0x88);
  spk.push_back(0xac);
  auto h = signature_hash(tx, 0, spk);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(hash32_to_hex(*h), "d860c1cba64a12d7b831fa2cfad6304b8803dd2434a89fb62198a713c4c268cf");

  // Index 1 is the first one past the single input. The serializer accepts such an index and
  // leaves the scripts empty, so the refusal has to come from the signature hash itself.
  auto out_of_range = signature_hash(tx, 1, spk);
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().full_text(), "sighash input index out of range");

  // With empty scripts everywhere the signing bytes equal the identifier bytes, and the
  // appended hash type still separates the two.
  auto empty_sighash = signature_hash(tx, 0, {});
  ASSERT_TRUE(empty_sighash.ok());
  EXPECT_NE(*empty_sighash, compute_txid(tx));
}

TEST(HashingTest, MerkleRoots) {
  Hash32 a = hash_of("bf5d3affb73efd2ec6c36ad3112dd933efed63c4e1cbffcfa88e2759c144f2d8");
  Hash32 b = hash_of("39361160903c6695c6804b7157c7bd10013e9ba89b1f954243bc8e3990b08db9");
  Hash32 c = hash_of("6632753d6ca30fea890f37fc150eaed8d068acf596acb2251b8fafd72db977d3");
  // No leaves give the zero hash, and a single leaf is its own root with no hashing at all. Three
  // leaves bring in a level of odd size.
  EXPECT_EQ(compute_merkle_root({}), Hash32{});
  EXPECT_EQ(compute_merkle_root({a}), a);
  EXPECT_EQ(hash32_to_hex(compute_merkle_root({a, b})),
            "b767a3a12f5f8bb1949d163c51f9a42e6bda8dcd02d50353717f73d4338b1bf0");
  EXPECT_EQ(hash32_to_hex(compute_merkle_root({a, b, c})),
            "74449b8328cb6e97d305adb2fca5e90993fdf9c667fa40cb625f40508da40cbf");
}

// Trees of every shape hashed together, odd levels at several depths among them, answer
// as each tree alone; the roots of five and seven leaves are known answers as above.
TEST(HashingTest, MerkleRootsOfManyTreesAtOnce) {
  Hash32 a = hash_of("bf5d3affb73efd2ec6c36ad3112dd933efed63c4e1cbffcfa88e2759c144f2d8");
  Hash32 b = hash_of("39361160903c6695c6804b7157c7bd10013e9ba89b1f954243bc8e3990b08db9");
  Hash32 c = hash_of("6632753d6ca30fea890f37fc150eaed8d068acf596acb2251b8fafd72db977d3");
  std::vector<std::vector<Hash32>> trees = {{a, b, c, a, b}, {}, {a, b, c, c, b, a, a}, {a}};
  for (size_t leaves = 0; leaves <= 40; ++leaves) {
    std::vector<Hash32> tree(leaves);
    for (size_t i = 0; i < leaves; ++i) {
      // The tree's size and the leaf's position together seed each leaf, so no two generated
      // leaves share a seed. Both stay at or below 40 and fit in a byte.
      const uint8_t seed[2] = {static_cast<uint8_t>(leaves), static_cast<uint8_t>(i)};
      tree[i] = double_sha256(seed);
    }
    trees.push_back(tree);
  }
  // The spans only view the leaves held in the vectors of trees, so those must stay alive and
  // unchanged during the call.
  std::vector<std::span<const Hash32>> lists(trees.begin(), trees.end());
  // The output is sized beforehand, with one slot for each tree in the same order.
  std::vector<Hash32> roots(trees.size());
  merkle_roots(lists, roots);
  EXPECT_EQ(hash32_to_hex(roots[0]),
            "e3d5e3eeaadbd2d6f5fcf3eccb6abe25cb448ad13c3d439f510fa43c566c268b");
  EXPECT_EQ(roots[1], Hash32{});
  EXPECT_EQ(hash32_to_hex(roots[2]),
            "ab234831e5e2a448434a404b359ba4d01f95b1321c1a37729f55c29d0253dc4a");
  EXPECT_EQ(roots[3], a);
  // The single-tree function is the reference for every shape, including the empty trees.
  for (size_t t = 0; t < trees.size(); ++t) {
    EXPECT_EQ(roots[t], compute_merkle_root(trees[t])) << "tree " << t;
  }
}

TEST(HashingTest, TxidSetOperations) {
  Transaction tx = one_input_tx();
  Transaction other = tx;
  other.locktime = 1;
  TxidSet set;
  EXPECT_TRUE(txid_not_in_set(tx, set));
  // The insert answers whether the id was already in the set, so the first call gives false and
  // the repeat true. This is the reverse of the flag returned by the standard set's insert.
  EXPECT_FALSE(insert_txid_into_set(tx, set));
  EXPECT_TRUE(insert_txid_into_set(tx, set));
  EXPECT_FALSE(txid_not_in_set(tx, set));
  EXPECT_TRUE(txid_not_in_set(other, set));
  EXPECT_TRUE(transaction_has_txid(tx, compute_txid(tx)));
  EXPECT_FALSE(transaction_has_txid(other, compute_txid(tx)));
}

TEST(HashingTest, HashTextKeepsDigestOrder) {
  Hash32 h{};
  h[0] = 0x00;
  h[1] = 0xAB;
  // The first stored byte is printed first. In the reversed order often used to show block hashes,
  // this text would begin with 0000.
  EXPECT_EQ(hash32_to_hex(h).substr(0, 4), "00ab");
}

}  // namespace
}  // namespace orv::chain
