#include "storage/block_journal.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "chain/epochs.h"
#include "chain/genesis.h"
#include "chain/block_preparation.h"
#include "chain/prepared_block.h"
#include "chain/records_json.h"
#include "chain/signature_check_queue.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/storage_counters.h"

namespace orv::storage {
namespace {

// The answer for a journal file that holds only `read` of the `committed` bytes its commit
// claims.
Error journal_shorter_than_prefix(uint64_t read, uint64_t committed) {
  return Error(fmt::format("Zori Rorev Avuroz journal is shorter than committed prefix: {} < {}",
                           read, committed));
}

// No block line is shorter than this (the smallest header alone takes more), so the up-front
// reservation follows the journal's real size, not a count the pointer merely claims.
constexpr uint64_t kMinBlockLineBytes = 128;

// One line, decoded on its own: what the caller still checks needs the line before it.
struct DecodedLine {
  Status status;
  // The status is the line's JSON error, still without the line's number.
  bool unnumbered_parse_error = false;
  chain::Block block;
  chain::Hash32 hash{};
  size_t bytes = 0;
  // Made when the caller takes prepared blocks.
  chain::PreparedBlock prepared;
};

// Consecutive whole lines of the journal, the first of them line `first_line` (which pieces
// read beside each other learn only once they are taken in order).
struct Piece {
  size_t first_line = 0;
  // The lines are the text from `text_from` on.
  std::string text;
  size_t text_from = 0;
  std::vector<DecodedLine> lines;
  // A read that failed after the lines, ending the journal.
  Status read_status;
  bool last = false;
  bool decoded = false;  // guarded by the decoder's mutex
  std::exception_ptr thrown;
};

// The checks one line needs on its own: its JSON, its version and, first, the genesis block.
class LineDecoder {
 public:
  // With `prepare`, each block comes with its prepared form, its inputs looked up in the
  // cache `cache` gives (asked once per piece) unless `cache_ready` says it would wait; then
  // their entries are made with the cache `keys` gives, if any, and not looked up.
  LineDecoder(const config::Config& config, chain::Block genesis, bool prepare = false,
              std::function<const chain::SignatureCache*()> cache = {},
              std::function<bool()> cache_ready = {},
              std::function<const chain::SignatureCache*()> keys = {})
      : config_(config), mainnet_(config.network.name == "mainnet"), prepare_(prepare),
        cache_(std::move(cache)), cache_ready_(std::move(cache_ready)), keys_(std::move(keys)),
        genesis_(std::move(genesis)) {}

  bool mainnet() const { return mainnet_; }

  void decode(Piece& piece) const {
    parse(piece);
    prepare(piece);
  }

  // The lines of `piece` parsed and checked on their own.
  void parse(Piece& piece) const { parse_lines(piece, true); }
  // As parse(), but the checks that need each line's number are left to number(): a piece
  // read beside the ones before it does not know where it starts.
  void parse_unnumbered(Piece& piece) const { parse_lines(piece, false); }
  // The checks parse_unnumbered() left, once `piece.first_line` is known.
  void number(Piece& piece) const {
    size_t i = piece.first_line;
    for (DecodedLine& d : piece.lines) check_numbered(d, i++);
  }

  // The hashes of the parsed lines that passed, and with `prepare` their prepared forms.
  void prepare(Piece& piece) const {
    if (piece.thrown) return;
    try {
      // The cache is asked for only once the piece is parsed, and not while it would wait:
      // a piece prepared before it is there makes its entries with the one its salt is
      // known for, if any, and leaves the lookups to the signature checks.
      const chain::SignatureCache* cache = nullptr;
      bool look_up = true;
      if (prepare_ && cache_ && !cache_would_wait()) {
        cache = cache_();
      } else if (prepare_ && keys_) {
        cache = keys_();
        look_up = false;
      }
      if (!prepare_) {
        for (DecodedLine& d : piece.lines) {
          if (d.status.ok()) d.hash = chain::block_header_hash(d.block.header);
        }
        return;
      }
      // The piece's blocks together: their hashes are made many side by side.
      std::vector<const chain::Block*> blocks;
      std::vector<DecodedLine*> passed;
      for (DecodedLine& d : piece.lines) {
        if (!d.status.ok()) continue;
        blocks.push_back(&d.block);
        passed.push_back(&d);
      }
      std::vector<chain::PreparedBlock> prepared = chain::prepare_blocks(blocks, cache, look_up);
      for (size_t i = 0; i < passed.size(); ++i) {
        passed[i]->prepared = std::move(prepared[i]);
        passed[i]->hash = passed[i]->prepared.header_hash;
      }
    } catch (...) {
      piece.thrown = std::current_exception();
    }
  }

 private:
  bool cache_would_wait() const { return cache_ready_ && !cache_ready_(); }

  void parse_lines(Piece& piece, bool numbered) const {
    try {
      std::string_view rest = std::string_view(piece.text).substr(piece.text_from);
      size_t i = piece.first_line;
      while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const size_t end = lf == std::string_view::npos ? rest.size() : lf + 1;
        DecodedLine d = parse_line(rest.substr(0, end));
        if (numbered) check_numbered(d, i++);
        piece.lines.push_back(std::move(d));
        rest.remove_prefix(end);
      }
    } catch (...) {
      piece.thrown = std::current_exception();
    }
  }

  DecodedLine parse_line(std::string_view line) const {
    DecodedLine d;
    d.bytes = line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      d.status = Error("empty Zori Rorev Avuroz block journal record");
      return d;
    }
    auto parsed = chain::record_from_json_text<chain::Block>(line);
    if (!parsed.ok()) {
      d.status = std::move(parsed).error();
      d.unnumbered_parse_error = true;
      return d;
    }
    d.block = std::move(parsed).value();
    return d;
  }

  // The checks of line `i` that need its number.
  void check_numbered(DecodedLine& d, size_t i) const {
    if (d.unnumbered_parse_error) {
      d.status = std::move(d.status).context(fmt::format("parse block journal record #{}", i));
      d.unnumbered_parse_error = false;
      return;
    }
    if (!d.status.ok()) return;
    const uint32_t expected = expected_version(i);
    if (d.block.header.version != expected) {
      d.status = Error(
          fmt::format("Zori Rorev Avuroz block version mismatch at #{}: expected {}, got {}", i,
                      expected, d.block.header.version));
      return;
    }
    if (i == 0 && d.block != genesis_) d.status = Error("Zori Rorev Avuroz genesis mismatch");
  }

  uint32_t expected_version(size_t height) const {
    if (mainnet_ && height >= chain::kProtocolEpoch3Height) return 3;
    if (mainnet_ && height >= chain::kProtocolEpoch2Height) return 2;
    return config_.consensus.version;
  }

  const config::Config& config_;
  const bool mainnet_;
  const bool prepare_;
  const std::function<const chain::SignatureCache*()> cache_;
  const std::function<bool()> cache_ready_;
  const std::function<const chain::SignatureCache*()> keys_;
  const chain::Block genesis_;
};

// Texts of pieces already decoded, kept for the pieces still to be read: memory that is
// mapped already takes the next bytes without a page fault per page, which a fresh buffer of
// this size (one the C library maps and unmaps on its own) costs on every piece.
class PieceTexts {
 public:
  explicit PieceTexts(size_t kept) : kept_(kept) {}

  std::string take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::string text = std::move(free_.back());
    free_.pop_back();
    return text;
  }
  void give(std::string text) {
    text.clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < kept_) free_.push_back(std::move(text));
  }

 private:
  const size_t kept_;
  std::mutex mutex_;
  std::vector<std::string> free_;  // guarded by mutex_
};

// Line feeds in `text`, which next() counts to number the pieces it cuts (pieces read beside
// each other are numbered as they are taken instead): memchr finds each line's end at memory
// speed, where a byte-wise count compiled for the baseline instruction set ran far slower.
size_t count_lines(std::string_view text) {
  size_t lines = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (lf == nullptr) break;
    ++lines;
    at = static_cast<const char*>(lf) + 1;
  }
  return lines;
}

// Cuts the committed prefix into pieces of whole lines, in file order.
class PieceReader {
 public:
  PieceReader(platform::FileHandle& file, uint64_t limit, size_t piece_bytes, size_t kept_texts)
      : file_(file), limit_(limit), piece_bytes_(std::max<size_t>(piece_bytes, 1)),
        next_bytes_(std::max<size_t>(piece_bytes_ / kFirstPieceShare, 1)), texts_(kept_texts) {}

  std::unique_ptr<Piece> next() {
    auto piece = std::make_unique<Piece>();
    piece->first_line = lines_;
    std::string text = texts_.take();
    text.assign(carry_);
    carry_.clear();
    for (;;) {
      // The committed prefix may end without its final LF: that line is the last one.
      if (consumed_ == limit_) {
        piece->text = std::move(text);
        return finish(std::move(piece));
      }
      const size_t old = text.size();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(next_bytes_, limit_ - consumed_));
      text.resize(old + want);
      Result<size_t> got = file_.read({text.data() + old, want});
      // The metadata promised at least `limit` bytes; a file cut short meanwhile is short.
      // What was read of an unfinished line is never checked.
      if (!got.ok() || *got == 0) {
        piece->read_status =
            got.ok() ? Status(journal_shorter_than_prefix(consumed_, limit_))
                     : Status(std::move(got).error());
        texts_.give(std::move(text));
        return finish(std::move(piece));
      }
      text.resize(old + *got);
      consumed_ += *got;
      // Only the new bytes: what came before holds no LF.
      const size_t found = std::string_view(text).substr(old).rfind('\n');
      if (found != std::string_view::npos) {
        const size_t lf = old + found;
        carry_.assign(text, lf + 1);
        text.resize(lf + 1);
        piece->text = std::move(text);
        next_bytes_ = std::min(piece_bytes_, 2 * next_bytes_);
        lines_ += count_lines(piece->text);
        return piece;
      }
    }
  }

  // The piece's text, once its lines are decoded, for a later piece to be read into.
  void recycle(Piece& piece) { texts_.give(std::exchange(piece.text, {})); }

  // Bytes of the prefix that a thread reads into a piece with fill(), beside other threads
  // reading theirs: pieces read one after the other kept every decoder but one waiting, and
  // the whole load waiting for the copy out of the page cache, one piece at a time.
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
  };
  // The next range, in file order, cut as next() cuts its pieces; the caller serializes the
  // calls. Ranges and next() do not mix, and ranges count from the start of the file: for a
  // reader of the whole prefix.
  Range claim() {
    Range range{claimed_, claimed_ + std::min<uint64_t>(next_bytes_, limit_ - claimed_)};
    claimed_ = range.end;
    next_bytes_ = std::min(piece_bytes_, 2 * next_bytes_);
    return range;
  }
  bool claimed_all() const { return claimed_ == limit_; }

  // The lines of the prefix that start inside `range` (a line starts at 0 and after every
  // LF) into `piece`, the last of them read on past the range's end up to its LF (or the end
  // of the prefix, which may end without one). What the lines of every range make up is
  // the prefix, each line once, as next() cuts it. A read that fails leaves the whole lines
  // before it, and its error as the piece's read status, as next() leaves them.
  void fill(const Range& range, Piece& piece) {
    std::string text = texts_.take();
    // From the byte before the range, which tells whether a line starts at its first byte.
    const uint64_t from = range.start == 0 ? 0 : range.start - 1;
    Status read = append_at(text, from, range.end - from);
    size_t first = 0;
    if (range.start > 0) {
      const size_t lf = text.find('\n');
      first = lf == std::string::npos ? text.size() : lf + 1;
    }
    // The range's last line goes on past it: up to the first LF from the range's end on.
    if (read.ok() && first < text.size() && text.back() != '\n') {
      while (read.ok() && from + text.size() < limit_) {
        const size_t old = text.size();
        const uint64_t at = from + old;
        read = append_at(text, at, std::min<uint64_t>(kLineEndBytes, limit_ - at));
        const size_t lf = text.find('\n', old);
        if (lf != std::string::npos) {
          text.resize(lf + 1);
          read = {};
          break;
        }
      }
    }
    if (!read.ok()) {
      const size_t lf = text.rfind('\n');
      text.resize(lf == std::string::npos ? first : std::max(first, lf + 1));
      piece.read_status = std::move(read);
    }
    piece.text = std::move(text);
    piece.text_from = first;
  }

 private:
  static std::unique_ptr<Piece> finish(std::unique_ptr<Piece> piece) {
    piece->last = true;
    return piece;
  }

  // The first pieces are smaller, doubling up to the full size: the caller cannot start
  // before the first one is decoded, and each decoder's first piece pays for its memory.
  static constexpr size_t kFirstPieceShare = 16;
  // Read at a time past a range's end for the end of its last line.
  static constexpr size_t kLineEndBytes = size_t{64} * 1024;

  // `bytes` bytes of the file from `offset` on, appended to `text`; those before the end of
  // the file or a failure when it comes first.
  Status append_at(std::string& text, uint64_t offset, uint64_t bytes) {
    const size_t old = text.size();
    text.resize(old + static_cast<size_t>(bytes));
    size_t done = 0;
    while (done < bytes) {
      Result<size_t> got = file_.read_at(offset + done, {text.data() + old + done, bytes - done});
      if (!got.ok() || *got == 0) {
        text.resize(old + done);
        if (!got.ok()) return std::move(got).error();
        // The metadata promised at least `limit` bytes; a file cut short meanwhile is short.
        return journal_shorter_than_prefix(offset + done, limit_);
      }
      done += *got;
    }
    return {};
  }

  platform::FileHandle& file_;
  const uint64_t limit_;
  const size_t piece_bytes_;
  size_t next_bytes_;
  uint64_t consumed_ = 0;
  uint64_t claimed_ = 0;
  size_t lines_ = 0;
  std::string carry_;
  PieceTexts texts_;
};

// Decodes pieces on threads of its own ("orv-journal-1", …) a bounded number ahead of the
// caller, who takes them in file order; without threads the caller decodes each piece.
class PieceDecoder {
 public:
  PieceDecoder(PieceReader& reader, const LineDecoder& decoder, unsigned threads,
               size_t piece_bytes)
      : reader_(reader), decoder_(decoder), window_(window(threads, piece_bytes)) {
    for (unsigned i = 1; i <= threads; ++i) {
      Result<std::thread> started =
          platform::spawn_named_thread(fmt::format("orv-journal-{}", i), [this] { work(); });
      // Fewer threads only cost speed; with none the caller decodes.
      if (!started.ok()) break;
      threads_.push_back(std::move(started).value());
    }
  }

  ~PieceDecoder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  PieceDecoder(const PieceDecoder&) = delete;
  PieceDecoder& operator=(const PieceDecoder&) = delete;

  // Pieces read ahead of the caller at most. The caller takes them in file order, so one
  // decoder held up in the piece it waits for (a host that takes cores back does that all
  // the time) soon left every other decoder with its share of a shallow window done and
  // nothing to do: at two pieces a decoder, a read command at 20,000 blocks took a fifth
  // longer than at eight. Bounded in bytes too, since each piece decoded ahead holds its
  // blocks' prepared hashes until it is taken (about half a piece's text in memory).
  static size_t window(unsigned threads, size_t piece_bytes) {
    constexpr size_t kAheadBytes = size_t{64} << 20;
    const size_t shallow = 2 * size_t{threads} + 2;
    const size_t deep = 8 * size_t{threads} + 2;
    return std::max(shallow, std::min(deep, kAheadBytes / std::max<size_t>(piece_bytes, 1)));
  }

  // The next piece in file order, decoded. Not called again after the last one.
  std::unique_ptr<Piece> next() {
    std::unique_ptr<Piece> piece;
    if (threads_.empty()) {
      piece = reader_.next();
      decoder_.decode(*piece);
      reader_.recycle(*piece);
    } else {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !pieces_.empty() && pieces_.front()->decoded; });
      piece = std::move(pieces_.front());
      pieces_.pop_front();
      lock.unlock();
      // Room for one piece: one decoder takes it, and waking them all costs the caller.
      room_.notify_one();
      if (!piece->thrown) {
        piece->first_line = next_line_;
        next_line_ += piece->lines.size();
        decoder_.number(*piece);
      }
    }
    if (piece->thrown) std::rethrow_exception(piece->thrown);
    return piece;
  }

  // A piece the caller is done with, freed by a decoder: its lines' memory is the decoders',
  // and the caller freeing it meets them on their allocator's lock.
  void release(std::unique_ptr<Piece> piece) {
    if (threads_.empty()) return;
    std::lock_guard lock(mutex_);
    released_.push_back(std::move(piece));
  }

 private:
  void work() {
    for (;;) {
      std::vector<std::unique_ptr<Piece>> released;
      Piece* piece = nullptr;  // the one claimed below, which the queue owns
      PieceReader::Range range;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return stopping_ || read_all_ || pieces_.size() < window_; });
        if (stopping_) return;
        released.swap(released_);
        if (read_all_) return;
        // Pieces queue in the order of their ranges; each is read beside the others.
        range = reader_.claim();
        auto claimed = std::make_unique<Piece>();
        claimed->last = reader_.claimed_all();
        piece = claimed.get();
        pieces_.push_back(std::move(claimed));
        read_all_ = piece->last;
      }
      released.clear();
      try {
        reader_.fill(range, *piece);
      } catch (...) {
        // What reading threw reaches the caller in file order.
        piece->thrown = std::current_exception();
      }
      // The caller takes a piece only once it is marked decoded.
      if (!piece->thrown) {
        decoder_.parse_unnumbered(*piece);
        reader_.recycle(*piece);
        decoder_.prepare(*piece);
      }
      mark_decoded(*piece);
    }
  }

  void mark_decoded(Piece& piece) {
    {
      std::lock_guard lock(mutex_);
      piece.decoded = true;
    }
    ready_.notify_all();
    room_.notify_all();
  }

  PieceReader& reader_;
  const LineDecoder& decoder_;
  const size_t window_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<Piece>> pieces_;  // guarded by mutex_
  std::vector<std::unique_ptr<Piece>> released_;  // guarded by mutex_
  bool read_all_ = false;                      // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  size_t next_line_ = 0;  // the caller's: the number of the next piece's first line
  std::vector<std::thread> threads_;
};

// Takes the decoded lines in order: the hash links, the count and the tip.
class JournalChecker {
 public:
  JournalChecker(bool mainnet, size_t reserve, const JournalBlockSink& on_block)
      : mainnet_(mainnet), on_block_(on_block) {
    blocks_.reserve(reserve);
    reserved_ = blocks_.capacity();
  }
  ~JournalChecker() {
    if (given_ && on_block_.dropping) on_block_.dropping();
  }
  JournalChecker(const JournalChecker&) = delete;
  JournalChecker& operator=(const JournalChecker&) = delete;

  Status add(DecodedLine& line) {
    storage_counters().process_bytes_read.fetch_add(line.bytes, std::memory_order_relaxed);
    if (!line.status.ok()) return std::move(line.status);
    const size_t i = blocks_.size();
    if (i > 0 && line.block.header.prev_block_hash != prev_hash_) {
      return Error(fmt::format("Zori Rorev Avuroz hash-link mismatch at #{}", i));
    }
    prev_hash_ = line.hash;
    if (mainnet_ && i == chain::kForkSafetyCheckpointHeight) checkpoint_hash_ = prev_hash_;
    blocks_.push_back(std::move(line.block));
    // Only blocks inside the reservation: those never move.
    if (blocks_.size() <= reserved_) {
      if (on_block_.prepared_block) {
        given_ = true;
        on_block_.prepared_block(blocks_, line.prepared);
      } else if (on_block_.block) {
        given_ = true;
        on_block_.block(blocks_);
      }
    }
    return {};
  }

  Result<std::vector<chain::Block>> finish(const FastStoragePointer& pointer,
                                           const FastStorageState& state) {
    const uint64_t expected_count = uint64_t{pointer.committed_height} + 1;
    if (blocks_.size() != expected_count) {
      return Error(fmt::format("Zori Rorev Avuroz block count mismatch: expected {}, got {}",
                               expected_count, blocks_.size()));
    }
    if (prev_hash_ != pointer.tip_hash || prev_hash_ != state.tip_hash) {
      return Error("Zori Rorev Avuroz tip hash mismatch");
    }
    if (blocks_.back().header != pointer.tip_header) {
      return Error("Zori Rorev Avuroz tip header mismatch");
    }
    if (mainnet_ && blocks_.size() > chain::kForkSafetyCheckpointHeight &&
        chain::hash32_to_hex(checkpoint_hash_) != chain::fork_safety_checkpoint_hash()) {
      return Error("Zori Rorev Avuroz fork-safety checkpoint mismatch");
    }
    // The blocks move with their buffer: those given stay where they are.
    given_ = false;
    return std::move(blocks_);
  }

 private:
  const bool mainnet_;
  const JournalBlockSink& on_block_;
  std::vector<chain::Block> blocks_;
  size_t reserved_ = 0;
  bool given_ = false;
  chain::Hash32 prev_hash_{};
  chain::Hash32 checkpoint_hash_{};
};

}  // namespace

JournalDecoding default_journal_decoding() {
  JournalDecoding decoding;
  // Counted without starting the queue: a replay starts it beside the journal's first pieces.
  decoding.threads = journal_decoding_threads(chain::signature_check_queue_threads());
  decoding.long_journal_piece_bytes = size_t{1024} * 1024;
  return decoding;
}

unsigned journal_decoding_threads(unsigned cores) {
  // Half the cores: decoders that read their pieces beside each other are all busy at once,
  // and the thread taking the blocks (a replay's checks and connections), the protocol lane,
  // the signature checks and the state file's load need the other half. With every core but
  // two decoding, the one that takes the blocks, which the whole replay waits for, was
  // preempted, and a read command at 20,000 blocks took twice as long.
  return cores > 3 ? cores / 2 : 1;
}

Result<std::vector<chain::Block>> deserialize_block_journal(
    const config::Config& config, const FastStoragePointer& pointer, const FastStorageState& state,
    platform::FileHandle file, const JournalBlockSink& on_block, const JournalDecoding& decoding) {
  ORV_ASSIGN_OR_RETURN(const platform::FileInfo info, file.stat());
  const uint64_t limit = pointer.journal_bytes;
  if (info.size < limit) {
    return journal_shorter_than_prefix(info.size, limit);
  }

  const uint64_t reserve =
      std::min<uint64_t>(uint64_t{pointer.committed_height} + 1, limit / kMinBlockLineBytes + 1);
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  const LineDecoder lines(config, std::move(genesis), static_cast<bool>(on_block.prepared_block),
                          on_block.prepared_cache, on_block.prepared_cache_ready,
                          on_block.prepared_keys);
  JournalChecker checker(lines.mainnet(), static_cast<size_t>(reserve), on_block);

  size_t piece_bytes = std::max<size_t>(decoding.piece_bytes, 1);
  if (decoding.long_journal_piece_bytes > piece_bytes && decoding.threads > 0) {
    const uint64_t eighth_share = limit / (uint64_t{decoding.threads} * 8);
    piece_bytes = static_cast<size_t>(
        std::clamp<uint64_t>(eighth_share, piece_bytes, decoding.long_journal_piece_bytes));
  }
  // A journal of one piece is decoded where it is read.
  const unsigned threads = limit > piece_bytes ? decoding.threads : 0;
  // As many texts as pieces may be read ahead, and the ones being decoded.
  PieceReader reader(file, limit, piece_bytes,
                     PieceDecoder::window(threads, piece_bytes) + threads + 1);
  PieceDecoder decoder(reader, lines, threads, piece_bytes);
  for (;;) {
    std::unique_ptr<Piece> piece = decoder.next();
    for (DecodedLine& line : piece->lines) ORV_TRY(checker.add(line));
    ORV_TRY(std::move(piece->read_status));
    if (piece->last) break;
    decoder.release(std::move(piece));
  }
  return checker.finish(pointer, state);
}

namespace {

// Reads and drops the first `bytes` bytes of `file`.
Status skip_journal_prefix(platform::FileHandle& file, uint64_t bytes) {
  std::vector<char> buffer(std::min<uint64_t>(bytes, uint64_t{1} << 20));
  uint64_t left = bytes;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    ORV_ASSIGN_OR_RETURN(const size_t got, file.read({buffer.data(), want}));
    if (got == 0) {
      return journal_shorter_than_prefix(bytes - left, bytes);
    }
    left -= got;
  }
  return {};
}

}  // namespace

Result<std::vector<chain::Block>> deserialize_block_journal_tail(const config::Config& config,
                                                                 const FastStoragePointer& pointer,
                                                                 platform::FileHandle& file,
                                                                 uint64_t position,
                                                                 uint64_t from_bytes,
                                                                 uint32_t from_height,
                                                                 const chain::Hash32& from_hash) {
  if (pointer.committed_height <= from_height || pointer.journal_bytes <= from_bytes ||
      position > from_bytes) {
    return Error(fmt::format("Zori Rorev Avuroz commit at #{} does not continue #{}",
                             pointer.committed_height, from_height));
  }
  ORV_ASSIGN_OR_RETURN(const platform::FileInfo info, file.stat());
  if (info.size < pointer.journal_bytes) {
    return journal_shorter_than_prefix(info.size, pointer.journal_bytes);
  }
  ORV_TRY(skip_journal_prefix(file, from_bytes - position));
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  const LineDecoder lines(config, std::move(genesis));
  PieceReader reader(file, pointer.journal_bytes - from_bytes, size_t{1} << 20, 1);
  std::vector<chain::Block> blocks;
  chain::Hash32 prev_hash = from_hash;
  for (;;) {
    std::unique_ptr<Piece> piece = reader.next();
    piece->first_line += size_t{from_height} + 1;
    lines.decode(*piece);
    reader.recycle(*piece);
    if (piece->thrown) std::rethrow_exception(piece->thrown);
    for (DecodedLine& line : piece->lines) {
      storage_counters().process_bytes_read.fetch_add(line.bytes, std::memory_order_relaxed);
      ORV_TRY(std::move(line.status));
      const size_t height = size_t{from_height} + 1 + blocks.size();
      if (line.block.header.prev_block_hash != prev_hash) {
        return Error(fmt::format("Zori Rorev Avuroz hash-link mismatch at #{}", height));
      }
      prev_hash = line.hash;
      if (lines.mainnet() && height == chain::kForkSafetyCheckpointHeight &&
          chain::hash32_to_hex(prev_hash) != chain::fork_safety_checkpoint_hash()) {
        return Error("Zori Rorev Avuroz fork-safety checkpoint mismatch");
      }
      blocks.push_back(std::move(line.block));
    }
    ORV_TRY(std::move(piece->read_status));
    if (piece->last) break;
  }
  const uint64_t expected_count = uint64_t{pointer.committed_height} - from_height;
  if (blocks.size() != expected_count) {
    return Error(fmt::format("Zori Rorev Avuroz block count mismatch: expected {}, got {}",
                             uint64_t{pointer.committed_height} + 1,
                             uint64_t{from_height} + 1 + blocks.size()));
  }
  if (prev_hash != pointer.tip_hash) return Error("Zori Rorev Avuroz tip hash mismatch");
  if (blocks.back().header != pointer.tip_header) {
    return Error("Zori Rorev Avuroz tip header mismatch");
  }
  return blocks;
}

}  // namespace orv::storage
