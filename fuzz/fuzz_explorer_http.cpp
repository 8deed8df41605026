// The explorer's request reader and router over arbitrary bytes, delivered in pieces whose
// size the first byte picks (its top bit asks for the priority-only lane), answered over a
// genesis-only chain. Every answer must be one the server may send, framed exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "chain/genesis.h"
#include "explorer/explorer_server.h"
#include "support/chain_builder.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Built once and shared read-only by all inputs. The view holds the chain through a shared
// pointer, together with the index built from that chain.
struct Fixture {
  Fixture() : config(orv::test::regtest_test_config()) {
    // The status routes read this directory; it never exists.
    config.node.data_dir = "/nonexistent/orv-fuzz-explorer";
    auto chain = orv::chain::new_chain_from_genesis(config);
    check(chain.ok());
    auto shared = std::make_shared<const orv::chain::ChainState>(std::move(chain).value());
    auto index = orv::explorer::build_explorer_index(*shared, config, nullptr);
    check(index.ok());
    view = orv::explorer::ExplorerChainView{shared, *index};
  }
  orv::config::Config config;
  orv::explorer::ExplorerChainView view;
};

// The key starts with a line break, so a match can only begin at the start of a header line. The
// number ends at the next line break or at the end of head.
size_t content_length(const std::string& head) {
  const std::string key = "\r\nContent-Length: ";
  const size_t at = head.find(key);
  check(at != std::string::npos);
  return std::strtoull(head.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::explorer;
  static const Fixture fixture;
  if (size == 0) return 0;
  // The top bit adds a multiple of 64 and so leaves the piece size alone: 0x85 is 133, giving
  // pieces of up to 6 bytes and the priority-only lane.
  const size_t piece = 1 + data[0] % 64;
  const bool priority_only = (data[0] & 0x80) != 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t offset = 0;
  const ExplorerByteSource source = [&](char* out, size_t want) -> orv::Result<size_t> {
    check(want >= 1 && want <= kExplorerReadPiece);
    // Once the input is used up n is 0, and the source reports zero bytes, the end of the request.
    const size_t n = std::min({want, piece, input.size() - offset});
    std::memcpy(out, input.data() + offset, n);
    offset += n;
    return n;
  };
  const ExplorerRouter router = [](std::string_view target, const orv::config::Config& config,
                                   bool lane) {
    return route_explorer_request(target, config, lane,
                                  [](const orv::config::Config&) -> orv::Result<ExplorerChainView> {
                                    return fixture.view;
                                  });
  };
  const std::string answer = answer_explorer_exchange(source, fixture.config, priority_only, router);
  // offset counts what the reader took, so this must hold even for input that never ends its head.
  check(offset <= kExplorerMaxHeadBytes);

  const size_t head_end = answer.find("\r\n\r\n");
  check(head_end != std::string::npos);
  const std::string head = answer.substr(0, head_end);
  const std::string body = answer.substr(head_end + 4);
  check(head.starts_with("HTTP/1.1 "));
  // head stops before the blank line, so its last header has no line break of its own. This pins
  // Connection as the last header.
  check(head.ends_with("\r\nConnection: close"));
  check(head.find("\r\nAccess-Control-Allow-Origin: *\r\n") != std::string::npos);
  // "HTTP/1.1 " is nine characters long, so the status digits start at index 9.
  const int status = std::atoi(head.c_str() + 9);
  check(status == 200 || status == 204 || status == 400 || status == 405 || status == 413 ||
        status == 503);
  if (status == 204) {
    check(body.empty() && head.find("Content-Length") == std::string::npos);
    return 0;
  }
  check(content_length(head) == body.size());
  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // fails the next check.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  check(parsed.is_object());
  if (status != 200) check(parsed.contains("error") && parsed["error"].is_string());
  return 0;
}
