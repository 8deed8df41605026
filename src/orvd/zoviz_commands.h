#pragma once
// The Zoviz commands: blast-create locks ORV in a vault and prints the claim code that opens
// it; blast-claim takes one slice of a vault with such a code. Both run the transaction
// command frame. The private code is a bearer secret: only blast-create's report prints it.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

inline constexpr std::string_view kBlastCreateUsage =
    "usage: blast-create <total_orv> <per_claim_orv> <max_claims> [private_code] [fee]";
inline constexpr std::string_view kBlastClaimUsage =
    "usage: blast-claim <VOZEDAVA1|txid|vout|code> [claimant-address]";
inline constexpr std::string_view kDefaultBlastFee = "0.00001";
inline constexpr std::string_view kBlastCreateOriginTag = "cli-blast-create-orv";
inline constexpr std::string_view kBlastClaimOriginTag = "cli-blast-claim-orv";
inline constexpr std::string_view kBlastCodeWarning =
    "Zoviz code is private until first on-chain claim. For public campaigns, generate separate "
    "one-time codes; a single public code can be copied after first claim.";

// The private-code argument that reads the code from the first line of standard input, so
// that it need not sit in a process listing or a shell history.
inline constexpr std::string_view kBlastCodeFromStdin = "-";

// Fills the buffer with bytes of a random source.
using RandomFill = std::function<Status(std::span<uint8_t>)>;

// The system's cryptographic random source; "system random source failed" when it fails.
Status system_random_fill(std::span<uint8_t> out);

// A fresh private code: 32 random bytes, drawn again until they form a valid secp256k1
// secret key, written as "b" and 64 lowercase hexadecimal digits.
Result<std::string> generate_blast_private_code(const RandomFill& fill = system_random_fill);

// The code on the first line of `in`, its line ending removed; nothing else is trimmed.
Result<std::string> read_blast_code_line(std::FILE* in);

// `private_code` absent: a generated one; "-": the first line of standard input. The code,
// the claim code and the txid are printed once the vault is admitted locally, before it is
// saved and delivered, then the report.
Status run_blast_create(const config::Config& config, std::string_view total_text,
                        std::string_view per_claim_text, std::string_view max_claims_text,
                        const std::optional<std::string>& private_code, std::string_view fee_text);

// `claimant` absent: the wallet's default key; else an address or a ".orv" name.
Status run_blast_claim(const config::Config& config, std::string_view claim_code,
                       const std::optional<std::string>& claimant);

}  // namespace orv::orvd
