/*
 * Checks how allow-list entries are parsed and matched, in which order bind settings are refused,
 * and what state a freshly bound RPC server starts with. The tests call the server's functions
 * directly, and the bind tests open real sockets, mostly on port 0 so that the system picks a free
 * one. Small helpers turn a result into a string, so a success and an error text can be compared
 * in the same way. The error texts are compared in full where the server alone words them, so
 * rewording one means changing it here too.
 */
#include "rpc/rpc_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>


#include "config/config.h"
#include "util/clock.h"

namespace orv::rpc {
namespace {

constexpr char kToken[] = "loopback-test-token-0123456789";

config::Config rpc_config() {
  config::Config config;
  config.rpc.enabled = true;
  config.rpc.bind = "127.0.0.1:0";
  config.rpc.auth_token = kToken;
  return config;
}

std::string cidr_outcome(const std::string& entry) {
  auto parsed = parse_allowed_cidrs({entry});
  if (!parsed.ok()) return parsed.error().full_text();
  return "prefix " + std::to_string(unsigned{(*parsed)[0].prefix_len});
}

TEST(ParseAllowedCidrs, EntriesAndTheirErrors) {
  // A bare address gets the full width of its family, 32 or 128, and blanks around the address and
  // the prefix are dropped. The prefix is read as a number before it is held against that width:
  // 256 already fails as a number, while 33 and 129 are read and then fail as too long. A plus
  // sign is taken, a minus sign is not.
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.2.3/8", "prefix 8"},
      {" 192.168.0.0 / 16 ", "prefix 16"},
      {"10.0.0.1", "prefix 32"},
      {"::1", "prefix 128"},
      {"2001:db8::/+32", "prefix 32"},
      {"192.168.1.0/33", "CIDR prefix 33 exceeds 32"},
      {"::/129", "CIDR prefix 129 exceeds 128"},
      {"10.0.0.0/", "invalid CIDR prefix : cannot parse integer from empty string"},
      {"10.0.0.0/x", "invalid CIDR prefix x: invalid digit found in string"},
      {"10.0.0.0/-1", "invalid CIDR prefix -1: invalid digit found in string"},
      {"10.0.0.0/256", "invalid CIDR prefix 256: number too large to fit in target type"},
      {"/8", "invalid CIDR address "},
      {"fe80::1%3", "invalid allowed IP/CIDR fe80::1%3"},
      {"fe80::1%3/64", "invalid CIDR address fe80::1%3"},
      {"10.0.0.256", "invalid allowed IP/CIDR 10.0.0.256"},
      {"localhost", "invalid allowed IP/CIDR localhost"},
      {"", "empty CIDR entry"},
      {"   ", "empty CIDR entry"},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(cidr_outcome(entry), expected) << entry;

  // The first bad entry decides the error: the empty entry and the oversized prefix behind it
  // leave no trace in the text.
  auto first_bad = parse_allowed_cidrs({"10.0.0.0/8", "bad-one", "", "::/999"});
  ASSERT_FALSE(first_bad.ok());
  EXPECT_EQ(first_bad.error().full_text(), "invalid allowed IP/CIDR bad-one");
}

TEST(AllowedCidr, MatchingIsPerFamilyAndIgnoresHostBits) {
  struct Case {
    const char* entry;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.200.0.1", true},
      {"10.1.2.3/8", "11.0.0.1", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "8.8.8.8", false},
      // An IPv4-mapped IPv6 peer meets only IPv6 entries.
      {"192.0.2.0/24", "::ffff:192.0.2.1", false},
      {"::ffff:192.0.2.0/120", "::ffff:192.0.2.1", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const Case& c : cases) {
    auto cidrs = parse_allowed_cidrs({c.entry});
    ASSERT_TRUE(cidrs.ok()) << c.entry;
    auto peer = parse_ip_address(c.peer);
    ASSERT_TRUE(peer.has_value()) << c.peer;
    EXPECT_EQ((*cidrs)[0].matches(*peer), c.admitted) << c.entry << " vs " << c.peer;
  }
  EXPECT_TRUE(is_loopback_ip(*parse_ip_address("127.255.0.1")));
  EXPECT_TRUE(is_loopback_ip(*parse_ip_address("::1")));
  EXPECT_FALSE(is_loopback_ip(*parse_ip_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_ip(*parse_ip_address("::2")));
}

std::string bind_outcome(const config::Config& config, const std::string& bind) {
  auto listener = check_rpc_bind_settings(config, bind);
  return listener.ok() ? "bound" : listener.error().full_text();
}

TEST(CheckRpcBindSettings, RefusalsInOrder) {
  config::Config config = rpc_config();
  EXPECT_EQ(bind_outcome(config, "localhost:0"), "bound");
  EXPECT_EQ(bind_outcome(config, "[::1]:0"), "bound");
  EXPECT_EQ(bind_outcome(config, "0.0.0.0:0"), "non-loopback RPC bind requires rpc.allow_remote=true");
  EXPECT_EQ(bind_outcome(config, "127.0.0.1"), "invalid RPC bind 127.0.0.1: invalid socket address");
  EXPECT_EQ(bind_outcome(config, "127.0.0.1:70000"), "invalid RPC bind 127.0.0.1:70000: invalid port value");

  config.rpc.allow_remote = true;
  EXPECT_EQ(bind_outcome(config, "0.0.0.0:0"),
            "remote RPC requires a non-empty rpc.allowed_cidrs allowlist");
  // This step asks only whether the list is empty, so an entry that cannot be parsed still binds.
  // bind_rpc_listener is the one that reports it.
  config.rpc.allowed_cidrs = {"not even parsed here"};
  EXPECT_EQ(bind_outcome(config, "0.0.0.0:0"), "bound");

  config.rpc.enabled = false;
  EXPECT_EQ(bind_outcome(config, "127.0.0.1:0"),
            "rpc.enabled=false; explicitly enable RPC in the selected config");
}

TEST(CheckRpcBindSettings, BindFailureNamesTheBindText) {
  config::Config config = rpc_config();
  // The first listener has to stay alive until the second bind, because it holds the port. Its
  // local address carries the port the system chose in place of 0.
  auto first = check_rpc_bind_settings(config, "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string taken = first->local_address()->to_string();
  // The listener sets address reuse, so a second bind to the same port still collides.
  const std::string outcome = bind_outcome(config, taken);
  // Only the beginning is compared, since the reason behind the last colon can differ between
  // systems.
  EXPECT_EQ(outcome.rfind("failed to bind ORV RPC API on " + taken + ": ", 0), 0u) << outcome;
}

TEST(CheckRpcBindSettings, Ipv6ListenerTakesNoIpv4Clients) {
  config::Config config = rpc_config();
  config.rpc.allow_remote = true;
  config.rpc.allowed_cidrs = {"::/0"};
  auto listener = check_rpc_bind_settings(config, "[::]:0");
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 here: " << listener.error().full_text();
  int v6only = 0;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(::getsockopt(listener->fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 1);
}

TEST(BindRpcListener, TokenBeforeAllowListAndInitialState) {
  config::Config config = rpc_config();
  config.rpc.allowed_cidrs = {"10.0.0.0/8", "bad"};
  // The token and the second list entry are both bad here, and the token has to be reported first.
  // With the token mended, the same call names the entry.
  config.rpc.auth_token = "short";
  auto state = bind_rpc_listener(config, nullptr);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().full_text(),
            "RPC authentication token must be at least 24 bytes and not a placeholder");

  config.rpc.auth_token = kToken;
  state = bind_rpc_listener(config, nullptr);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().full_text(), "invalid allowed IP/CIDR bad");

  config.rpc.allowed_cidrs = {"10.0.0.0/8"};
  // The clock the counter starts from: std::time reads a coarser one, which can still show
  // the second before when the server's read is already in the next.
  const uint64_t before = static_cast<uint64_t>(wall_clock()->now_unix_secs());
  state = bind_rpc_listener(config, nullptr);
  const uint64_t after = static_cast<uint64_t>(wall_clock()->now_unix_secs());
  ASSERT_TRUE(state.ok());
  const RpcServerState& s = **state;
  EXPECT_EQ(s.token, kToken);
  EXPECT_EQ(s.allowed_cidrs.size(), 1u);
  EXPECT_FALSE(s.is_embedded());
  EXPECT_STREQ(s.mode_text(), "standalone-read-only");
  // The counter starts at the current second times 131072, so the remainder is zero and the
  // quotient lies between the clock readings around the bind. A server started one second later
  // begins 131072 numbers higher.
  const uint64_t counter = s.jobs.job_counter.load();
  EXPECT_EQ(counter % 131072, 0u);
  EXPECT_GE(counter / 131072, before);
  EXPECT_LE(counter / 131072, after);
  EXPECT_EQ(s.active_connections.load(), 0u);
}

}  // namespace
}  // namespace orv::rpc
