"""`orvd node` with its RPC server under the attacks that hosts can mount on it, each bounded
in connections and time and aimed at this machine's loopback only: headers trickled a byte at
a time from one host and from many, and a flood of connections that never send. The
attackers speak from loopback addresses of their own; all the while an honest client on
127.0.0.1 must have `/health` answered within 1 s, and the node's memory must stay bounded."""

from attack_support import host, silent_flood, trickle, withstands
from framework import TempDir, main
from rpc_support import TOKEN, Regtest, RpcNode

HEALTH = (f"GET /rpc/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nR-IVI-VIR-Urevi: {TOKEN}\r\n"
          "\r\n").encode()
# What an attack may add to the node's resident memory (it grows by about 1 MiB): a node
# that kept what its attackers send, or a thread per connection, would pass this.
RSS_GROWTH_KIB = 32 * 1024


def attack(args, name, body, seconds):
    """Mounts `body` on a fresh node; every honest probe must be answered 200 within the time,
    and memory must stay bounded."""
    with TempDir() as work:
        with RpcNode(args, Regtest(args, work)) as node:
            withstands(name, node.port, node.proc.pid, HEALTH, body(node.port), seconds,
                       RSS_GROWTH_KIB)


def test_trickled_headers_leave_the_honest_client_served(args):
    # 64 connections (every slot of the default rpc.max_connections) from one host each send
    # one header byte every 4 s, within every single read's time-out; a connection the server
    # closes is opened again at the next tick.
    answered = []
    attack(args, "trickled heads, one host",
           lambda port: trickle(port, ["127.0.0.2"] * 64, 4.0, answered=answered), 13)
    # The whole head has one deadline: trickling connections are answered with the time-out
    # and closed, not held for a read time-out per byte.
    assert any(line.startswith("HTTP/1.1 400 ") for line in answered), answered


def test_trickled_headers_from_many_hosts_leave_the_honest_client_served(args):
    # 80 hosts, one connection each, a byte every 0.5 s: more than every slot, and no host
    # near its own share. Each newcomer takes the place of the oldest unfinished head.
    answered = []
    sources = [host(1, i) for i in range(80)]
    attack(args, "trickled heads, 80 hosts",
           lambda port: trickle(port, sources, 0.5, answered=answered), 10)
    assert any(line.startswith("HTTP/1.1 503 ") for line in answered), answered


def test_a_thousand_idle_connections_leave_the_honest_client_served(args):
    # 1,000 connections from one address that never send, opened as fast as they go and held.
    opened = []
    attack(args, "1,000 idle connections, one host",
           lambda port: silent_flood(port, ["127.0.0.3"], 1000, opened), 7)
    assert opened and opened[0] >= 900, opened


def test_a_thousand_idle_connections_from_many_hosts_leave_the_honest_client_served(args):
    opened = []
    sources = [host(2, i) for i in range(250)]
    attack(args, "1,000 idle connections, 250 hosts",
           lambda port: silent_flood(port, sources, 1000, opened), 7)
    assert opened and opened[0] >= 900, opened


if __name__ == "__main__":
    main([test_trickled_headers_leave_the_honest_client_served,
          test_trickled_headers_from_many_hosts_leave_the_honest_client_served,
          test_a_thousand_idle_connections_leave_the_honest_client_served,
          test_a_thousand_idle_connections_from_many_hosts_leave_the_honest_client_served])
