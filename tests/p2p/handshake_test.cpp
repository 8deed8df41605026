/*
 * Runs probe_peer_version against a scripted peer on a loopback socket, and local_node_id against
 * temporary data directories. A probe test builds Version messages from regtest configs, gives a
 * script to ScriptedPeer and compares the result or its exact error text. The peer works on its
 * own thread and keeps the connection open until the probe hangs up, so the probe's own deadline
 * decides when silence ends. The id tests check which stored ids are kept, which are replaced, and
 * that racing callers settle on one.
 */
#include "p2p/transport/handshake.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "chain/genesis.h"
#include "config/config.h"
#include "p2p/session/local_version.h"
#include "p2p/socket_pair.h"
#include "p2p/transport/framing.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;
using storage::testing::TempDir;

// Two configs made from different directories stand for two nodes. The directory is the only thing
// the tests vary, so it alone makes a Version look like a stranger's or like our own.
config::Config test_config(const TempDir& dir) {
  config::Config config = test::regtest_test_config();
  config.node.data_dir = dir.path().string();
  config.p2p.max_message_bytes = 1 << 20;
  return config;
}

// The message describes a node whose chain holds nothing but genesis. Calling this again with the
// same config has to yield the same node id, which the self-connection rounds below depend on.
VersionMessage version_of(const config::Config& config) {
  auto chain = chain::new_chain_from_genesis(config);
  EXPECT_TRUE(chain.ok());
  auto v = build_version_message(config, *chain, "node");
  EXPECT_TRUE(v.ok()) << v.error().full_text();
  return *v;
}

// A peer on a loopback port that reads our Version, sends its script and waits for us to
// hang up.
class ScriptedPeer {
 public:
  // Binding happens here and not on the thread, so address() is usable as soon as the constructor
  // returns and an early connection waits in the listen queue. Port 0 lets the system pick a free
  // port.
  explicit ScriptedPeer(std::vector<WireMessage> script) {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    address_ = listener->local_address()->to_string();
    // The address must be read before this line moves the listener away. The script is captured by
    // copy because the parameter is gone once the constructor returns.
    thread_ = std::thread([this, listener = std::move(listener).value(), script]() mutable {
      auto socket = listener.accept();
      if (!socket.ok()) {
        // Each path sets the promise exactly once: a second set_value would throw, and a path that
        // set nothing would leave received_version() waiting its full minute.
        hello_.set_value(false);
        return;
      }
      FrameReader reader = new_frame_reader(std::move(socket).value());
      auto hello = read_frame(reader, 1 << 20);
      hello_.set_value(hello.ok() && std::get_if<VersionMessage>(&*hello) != nullptr);
      // Write errors are ignored because the probe may hang up as soon as it has its answer.
      for (const WireMessage& m : script) (void)serialize_wire_message(reader.socket(), m);
      (void)test::receive_all(reader.socket());
    });
  }
  // The thread uses hello_, so it must end before the members are destroyed.
  ~ScriptedPeer() { thread_.join(); }
  const std::string& address() const { return address_; }
  // Waits for the peer to have read our first message: the probe may give up before then.
  bool received_version() {
    // The wait comes first because get() on an unready future would block with no limit.
    return received_.wait_for(std::chrono::seconds(60)) == std::future_status::ready && received_.get();
  }

 private:
  std::string address_;
  std::promise<bool> hello_;
  // Must stay declared after hello_, which its initializer uses. A shared future allows get() more
  // than once.
  std::shared_future<bool> received_ = hello_.get_future().share();
  std::thread thread_;
};

TEST(ProbePeerVersion, AcceptsAVersionAfterOtherMessages) {
  TempDir ours, theirs;
  auto config = test_config(ours);
  VersionMessage peer = version_of(test_config(theirs));
  {
    // The Inv goes out ahead of the Version, so the probe has to read on past it instead of
    // judging the first frame.
    ScriptedPeer scripted({msg::Inv{0, peer.tip_hash, peer.work}, peer});
    auto got = probe_peer_version(config, scripted.address(), 30s, version_of(config));
    ASSERT_TRUE(got.ok()) << got.error().full_text();
    EXPECT_EQ(*got, peer);
  }
}

TEST(ProbePeerVersion, RefusesOtherProtocolsChainsAndItself) {
  TempDir ours, theirs;
  auto config = test_config(ours);
  VersionMessage good = version_of(test_config(theirs));
  // Works on a copy of the good message, so each case differs from an acceptable Version in one
  // field and the expected text can only come from that field.
  auto with = [&](auto change) {
    VersionMessage v = good;
    change(v);
    return v;
  };
  VersionMessage own = version_of(config);
  std::string upper_magic = config.network.magic;
  // The magic then differs in letter case alone, which shows the comparison is case sensitive. The
  // cast is needed because toupper is undefined for negative char values.
  for (char& c : upper_magic) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper_magic, config.network.magic) << "the fixture's magic needs a letter";
  const std::pair<VersionMessage, std::string> cases[] = {
      {with([](VersionMessage& v) { v.protocol = 3; }), "unsupported protocol 3"},
      {with([](VersionMessage& v) { v.network = "testnet"; }), "network mismatch"},
      {with([&](VersionMessage& v) { v.magic = upper_magic; }), "magic mismatch"},
      {with([](VersionMessage& v) { v.genesis_hash = std::string(64, '0'); }), "genesis hash mismatch"},
  };
  for (const auto& [version, expected] : cases) {
    ScriptedPeer scripted({version});
    auto got = probe_peer_version(config, scripted.address(), 30s, own);
    EXPECT_EQ(got.ok() ? "" : got.error().full_text(), expected);
  }
  // This node under another address: refused and quarantined, reported once.
  for (int round = 0; round < 2; ++round) {
    ScriptedPeer scripted({own});
    const std::string address = scripted.address();
    EXPECT_FALSE(is_quarantined_self_alias(config, address));  // a fresh port each round
    auto got = probe_peer_version(config, address, 30s, own);
    EXPECT_EQ(got.error().full_text(), "peer address " + address + " resolves back to this node_id");
    EXPECT_TRUE(is_quarantined_self_alias(config, " tcp://" + address));
    EXPECT_FALSE(quarantine_self_alias(config, "tcp://" + address));  // known: no second line
  }
}

TEST(ProbePeerVersion, SilentPeerGivesNoVersionResponse) {
  TempDir ours;
  auto config = test_config(ours);
  // With an empty script the peer reads our Version and then holds the connection open, so the
  // probe ends by its 300 ms limit and not by a closed socket.
  ScriptedPeer scripted({});
  auto got = probe_peer_version(config, scripted.address(), 300ms, version_of(config));
  EXPECT_EQ(got.ok() ? "" : got.error().full_text(), "no version response");
  EXPECT_TRUE(scripted.received_version());
}

TEST(LocalNodeId, KeepsValidIdsAndReplacesOthers) {
  const std::pair<std::string, bool> cases[] = {
      {"0123456789abcdef", true},
      {"  0123456789ABCDEF0123\n", true},
      {"0123456789abcde", false},
      {"0123456789abcdeg", false},
      {"", false},
  };
  // Surrounding white space is dropped but letter case survives: the second row comes back as the
  // 20 characters 0123456789ABCDEF0123. Fifteen digits are too few, and a single g spoils sixteen.
  for (const auto& [content, kept] : cases) {
    TempDir dir;
    const auto file = dir.path() / "node_id";
    // The empty row writes nothing, so it tests a missing file and not an empty one.
    if (!content.empty()) storage::testing::write_text(file, content);
    auto id = local_node_id(dir.path().string());
    ASSERT_TRUE(id.ok()) << id.error().full_text();
    if (kept) {
      EXPECT_EQ(*id, std::string(trim_white_space(content)));
    } else {
      EXPECT_EQ(id->size(), 32u);
      EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(storage::testing::read_text(file), *id);  // no line end
    }
    // For a replaced id this also shows that the new one reached the disk.
    EXPECT_EQ(local_node_id(dir.path().string()).value(), *id);  // stable
  }
}

TEST(LocalNodeId, ConcurrentCreatorsAgree) {
  TempDir dir;
  std::string a, b;
  // Both callers find an empty directory and may each try to create the id; the loser must return
  // the winner's. Reading a is allowed only after the join.
  std::thread t([&] { a = local_node_id(dir.path().string()).value(); });
  b = local_node_id(dir.path().string()).value();
  t.join();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(is_own_node_id(dir.path().string(), " " + a + "\t"));
  EXPECT_FALSE(is_own_node_id(dir.path().string(), ""));
}

}  // namespace
}  // namespace orv::p2p
