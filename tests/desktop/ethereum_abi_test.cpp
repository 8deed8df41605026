/*
 * Checks Ethereum contract-call encoding and decimal amount conversion against fixed hex strings
 * and exact error texts. Selectors and 32-byte words are pinned first and whole calls afterwards,
 * so a failure in the call test alone points at how the parts are joined. The amount tables run
 * from typed text to base units and from base units to display text. The tests share only the
 * spender constants and hex helpers and can run in any order.
 */
#include "desktop/external/ethereum_abi.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace orv::desktop {
namespace {

std::string hex(const std::vector<uint8_t>& bytes) { return hex_encode(bytes); }
template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  return hex_encode(bytes.data(), N);
}

// The same address twice: mixed case with prefix as the input, bare lower case as it must appear
// in encoded output.
const std::string kSpender = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
const std::string kSpenderDigits = "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";

TEST(AbiSelectors, FixedSelectorsAreTheHashesOfTheirSignatures) {
  EXPECT_EQ(hex(kErc20TransferSelector), "a9059cbb");
  EXPECT_EQ(abi_selector("transfer(address,uint256)"), kErc20TransferSelector);
  EXPECT_EQ(abi_selector("approve(address,uint256)"), kErc20ApproveSelector);
  EXPECT_EQ(abi_selector("balanceOf(address)"), kErc20BalanceOfSelector);
  EXPECT_EQ(hex(kErc20ApproveSelector), "095ea7b3");
  EXPECT_EQ(hex(kErc20BalanceOfSelector), "70a08231");
  // The melt selector is checked through its signature, while the other two vault selectors are
  // only required to differ from the infuse one.
  EXPECT_EQ(vault_melt_selector(), abi_selector("melt(uint8,uint256,address)"));
  EXPECT_NE(vault_melt_selector(), vault_infuse_selector());
  EXPECT_NE(vault_reserve_of_selector(), vault_infuse_selector());
}

TEST(AbiWords, IntegerBounds) {
  EXPECT_EQ(hex(*abi_encode_uint256(0)), std::string(64, '0'));
  // Only the top bit is set, so the leading hex digit 8 shows that words are big-endian.
  EXPECT_EQ(hex(*abi_encode_uint256(BigUint(1) << 255)), "8" + std::string(63, '0'));
  EXPECT_EQ(hex(*abi_encode_uint256((BigUint(1) << 256) - 1)), std::string(64, 'f'));
  // 2^256 needs 257 bits. It must be refused, because cutting it to 32 bytes would encode zero.
  Result<AbiWord> too_large = abi_encode_uint256(BigUint(1) << 256);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().full_text(), "ABI integer too large");
  // An address is 20 bytes, right-aligned in its word: 24 zero digits and 40 address digits make
  // 64.
  EXPECT_EQ(hex(*abi_encode_address(kSpenderDigits)), std::string(24, '0') + kSpenderDigits);
  EXPECT_EQ(abi_encode_address("0x12").error().full_text(), "invalid Ethereum address");
}

TEST(AbiCalls, ApproveTransferAndVaultCallData) {
  Result<std::vector<uint8_t>> approve = encode_erc20_approve(kSpender, 1);
  ASSERT_TRUE(approve.ok());
  // 4 selector bytes and two 32-byte words.
  EXPECT_EQ(approve->size(), 68u);
  EXPECT_EQ(hex(*approve), "095ea7b3" + std::string(24, '0') + kSpenderDigits + std::string(62, '0') + "01");
  // 256 is 0x100, so the amount spans two bytes and a swapped byte order would show.
  EXPECT_EQ(hex(*encode_erc20_transfer(kSpender, 256)),
            "a9059cbb" + std::string(24, '0') + kSpenderDigits + std::string(61, '0') + "100");
  // Errors of the word encoders must come out of the call encoders with their text unchanged.
  EXPECT_EQ(encode_erc20_approve("nope", 1).error().full_text(), "invalid Ethereum address");
  EXPECT_EQ(encode_erc20_transfer(kSpender, BigUint(1) << 256).error().full_text(), "ABI integer too large");

  // `index` is the reserve bucket expected as the first argument word of the call.
  struct Case {
    bool melt;
    uint8_t asset;
    uint8_t index;
  };
  // USDC, EURS and XAUt use the second reserve bucket; USDT, EURC and PAXG the first.
  for (const Case& c : std::vector<Case>{{true, 2, 1}, {true, 1, 0}, {false, 5, 1}, {false, 8, 1}, {false, 4, 0}, {true, 7, 0}}) {
    Result<std::vector<uint8_t>> call = encode_vault_call(c.melt, c.asset, 1000, kSpender);
    ASSERT_TRUE(call.ok());
    // 4 selector bytes and three words: bucket, amount, receiver.
    ASSERT_EQ(call->size(), 100u);
    const AbiSelector& selector = c.melt ? vault_melt_selector() : vault_infuse_selector();
    EXPECT_TRUE(std::equal(selector.begin(), selector.end(), call->begin()));
    // The first 8 hex digits are the selector, compared above. The amount 1000 is 0x3e8, hence 61
    // zeros before it.
    EXPECT_EQ(hex(*call).substr(8), std::string(62, '0') + (c.index ? "01" : "00") + std::string(61, '0') + "3e8" +
                                        std::string(24, '0') + kSpenderDigits)
        << int(c.asset);
  }
}

TEST(DecimalUnits, ParseTable) {
  struct Case {
    std::string text;
    uint32_t decimals;
    std::string units;  // or the error text
    bool ok;
  };
  // Underscores are dropped before parsing: "1_000.25" with 6 decimals is 1000250000 units, and
  // "__" counts as empty. A lone "." passes the empty check but reads as zero, so it gets the
  // other error. Seven fraction digits against 6 decimals are refused, not rounded.
  for (const Case& c : std::vector<Case>{
           {"1", 6, "1000000", true},
           {"1.5", 6, "1500000", true},
           {".5", 6, "500000", true},
           {"1_000.25", 6, "1000250000", true},
           {"1.", 6, "1000000", true},
           {" 0.000001 ", 6, "1", true},
           {"1", 18, "1000000000000000000", true},
           {"20", 9, "20000000000", true},
           {"123456789012345678901234567890", 18, "123456789012345678901234567890000000000000000000", true},
           {"1.1234567", 6, "too many decimals; 1.1234567 supports 6 decimals", false},
           {"1.5", 0, "too many decimals; 1.5 supports 0 decimals", false},
           {"1.2.3", 6, "invalid decimal amount", false},
           {"-1", 6, "invalid whole amount", false},
           {"+1", 6, "invalid whole amount", false},
           {"1e3", 6, "invalid whole amount", false},
           {"1.-5", 6, "invalid fractional amount", false},
           {"0.000", 6, "amount must be greater than zero", false},
           {".", 6, "amount must be greater than zero", false},
           {"   ", 6, "amount is required", false},
           {"__", 6, "amount is required", false},
       }) {
    Result<BigUint> got = parse_decimal_units(c.text, c.decimals);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().full_text();
      EXPECT_EQ(got->str(), c.units) << c.text;
    } else {
      // The assertion must stop the test here, since the error is read on the next line.
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().full_text(), c.units) << c.text;
    }
  }
}

TEST(DecimalUnits, FormatTable) {
  struct Case {
    std::string units;
    uint32_t decimals;
    uint32_t shown;
    std::string text;
  };
  // Digits past `shown` are cut, not rounded, so 1999999999999999999 shows as 1.999999 and never
  // as 2. Trailing zeros go when some shown digit is left, but a non-zero amount too small to show
  // becomes "0.000000", which keeps it distinct from a true "0".
  for (const Case& c : std::vector<Case>{
           {"1500000000000000000", 18, 6, "1.5"},
           {"2000000000000000000", 18, 6, "2"},
           {"1234567891234567891", 18, 6, "1.234567"},
           {"1999999999999999999", 18, 6, "1.999999"},
           {"1", 18, 6, "0.000000"},
           {"0", 18, 6, "0"},
           {"1000250000", 6, 6, "1000.25"},
           {"12345", 2, 2, "123.45"},
           {"5", 0, 0, "5"},
       }) {
    EXPECT_EQ(format_biguint_decimal(BigUint(c.units), c.decimals, c.shown), c.text) << c.units;
  }
}

}  // namespace
}  // namespace orv::desktop
