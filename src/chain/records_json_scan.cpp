/*
 * Reads the compact JSON of a block or a transaction straight into the record, without building a
 * document. scan_whole drops outer white space, runs one Scanner method and demands that the text
 * is used up. The scanner's steps share one cursor, p_, and are chained with && so that the first
 * refusal ends the scan. Members must stand in declaration order with no space between tokens. A
 * refusal does not mean invalid JSON, and it can leave the record partly filled, so the caller
 * must discard that record and read the text another way.
 */
#include "chain/records_json_scan.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "chain/byte_list_scan.h"

namespace orv::chain {
namespace {

// Every step either takes exactly the text it expects or refuses; a refusal anywhere refuses
// the whole text, so no step needs to say why.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Space around the whole text, which the general readers also allow.
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() const { return p_ == end_; }

  bool block(Block& b) {
    return lit("{\"header\":") && header(b.header) && lit(",\"transactions\":") &&
           list(b.transactions.edit(), [this](Transaction& t) { return transaction(t); }) && ch('}');
  }

  bool transaction(Transaction& t) {
    return lit("{\"version\":") && u32(t.version) && lit(",\"inputs\":") &&
           list(t.inputs, [this](TxIn& in) { return tx_in(in); }) && lit(",\"outputs\":") &&
           list(t.outputs, [this](TxOut& out) { return tx_out(out); }) &&
           lit(",\"locktime\":") && u32(t.locktime) && ch('}');
  }

 private:
  bool header(BlockHeader& h) {
    return lit("{\"version\":") && u32(h.version) && lit(",\"prev_block_hash\":") &&
           hash(h.prev_block_hash) && lit(",\"merkle_root\":") && hash(h.merkle_root) &&
           lit(",\"time\":") && u32(h.time) && lit(",\"bits\":") && u32(h.bits) &&
           lit(",\"nonce\":") && u32(h.nonce) && ch('}');
  }

  bool tx_in(TxIn& in) {
    return lit("{\"previous_output\":{\"txid\":") && hash(in.previous_output.txid) &&
           lit(",\"vout\":") && u32(in.previous_output.vout) && lit("},\"signature_script\":") &&
           bytes(in.signature_script) && lit(",\"sequence\":") && u32(in.sequence) && ch('}');
  }

  bool tx_out(TxOut& out) {
    return lit("{\"value\":") && u64(out.value) && lit(",\"script_pubkey\":") &&
           bytes(out.script_pubkey) && ch('}');
  }

  // Reads a bracketed list, calling one for each element. After a comma another element must
  // follow, so a list ending in ",]" is refused by one.
  template <typename R, typename F>
  bool list(std::vector<R>& out, F&& one) {
    out.clear();
    if (!ch('[')) return false;
    if (ch(']')) return true;
    do {
      out.emplace_back();
      if (!one(out.back())) return false;
    } while (ch(','));
    return ch(']');
  }

  bool lit(std::string_view s) {
    // The length is compared first so that memcmp cannot read past the end of the text.
    if (static_cast<size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0)
      return false;
    p_ += s.size();
    return true;
  }

  bool ch(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Unsigned arithmetic wraps for characters below '0': '/' gives 4294967295. The single test
  // against 9 therefore rejects characters on both sides of the digits.
  static unsigned digit(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
  }

  bool u64(uint64_t& out) {
    if (p_ == end_ || digit(*p_) > 9) return false;
    uint64_t v = digit(*p_++);
    if (v == 0) {
      // JSON has no leading zeros; "01" is for the general readers to refuse.
      if (p_ != end_ && digit(*p_) <= 9) return false;
      out = 0;
      return true;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Stops at the first character that is not a digit. For 1.5 it returns 1, and the literal
    // expected next then refuses the point.
    for (unsigned d; p_ != end_ && (d = digit(*p_)) <= 9; ++p_) {
      // Tests before multiplying, so v cannot overflow. With v at 1844674407370955161, a further 5
      // gives exactly the maximum and passes, while 6 lowers the bound to 1844674407370955160 and
      // is refused.
      if (v > (kMax - d) / 10) return false;
      v = v * 10 + d;
    }
    out = v;
    return true;
  }

  bool u32(uint32_t& out) {
    uint64_t v = 0;
    if (!u64(v) || v > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

  bool hash(Hash32& out) {
    // 66 is the 64 digits and both quotes; the closing quote must stand at offset 65.
    if (end_ - p_ < 66 || p_[0] != '"' || p_[65] != '"') return false;
    // Hex digits only, so the 64 characters are the string's value as they stand.
    Result<Hash32> parsed = parse_hash32_hex(std::string_view(p_ + 1, 64));
    if (!parsed.ok()) return false;
    out = *parsed;
    p_ += 66;
    return true;
  }

  // A list of numbers 0 to 255 (chain/byte_list_scan.h).
  bool bytes(Bytes& out) {
    if (!ch('[')) return false;
    if (ch(']')) {
      out.clear();
      return true;
    }
    // Numbers and commas contain no bracket, so the first one found has to end the list.
    const char* close = static_cast<const char*>(std::memchr(p_, ']', end_ - p_));
    if (close == nullptr) return false;
    return scan_byte_list(p_, close, end_, out);
  }

  const char* p_;
  const char* end_;
};

template <typename R, typename F>
bool scan_whole(std::string_view text, R& out, F&& read) {
  Scanner s(text);
  s.skip_space();
  if (!read(s, out)) return false;
  s.skip_space();
  return s.at_end();
}

}  // namespace

bool scan_compact_record(std::string_view text, Block& out) {
  return scan_whole(text, out, [](Scanner& s, Block& b) { return s.block(b); });
}

bool scan_compact_record(std::string_view text, Transaction& out) {
  return scan_whole(text, out, [](Scanner& s, Transaction& t) { return s.transaction(t); });
}

}  // namespace orv::chain
