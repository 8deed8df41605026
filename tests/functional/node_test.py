"""Two `orvd node` processes on loopback: they start, print their status, connect, remember
each other in their peer books across a restart, stop cleanly on SIGTERM and leave chains
that validate."""

import json
import os
import queue
import re
import socket
import subprocess
import time

from embedded_network import storage_tip
from framework import (TempDir, copy_config, free_port, main, output_lines, run_orvd, run_regtest_fixture,
                       stop_cleanly)

# Generous for a loaded machine under sanitizers; a passing run never waits this long.
PATIENCE = 90


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def node_config(args, work, name, port, bootnodes, lan_discovery_port=None, blocks_per_message=None):
    """A regtest node on `port`; with `lan_discovery_port` a regtest-lan node whose default
    port lies just below it, so that its beacons use that UDP port."""
    data_dir = os.path.join(work, name, "data")
    address = f"127.0.0.1:{port}"

    def edit(text):
        if lan_discovery_port is not None:
            text = re.sub(r'(?m)^name = "regtest"$', 'name = "regtest-lan"', text)
            text = re.sub(r'(?m)^default_port = \d+$', f"default_port = {lan_discovery_port - 1}", text)
        text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', text)
        text = re.sub(r'(?m)^bind = "127.0.0.1:19444"$', f'bind = "{address}"', text)
        text = re.sub(r'(?m)^advertise_addr = ".*"$', f'advertise_addr = "{address}"', text)
        text = re.sub(r'(?m)^bootnodes = \[.*\]$', "bootnodes = " + json.dumps(bootnodes), text)
        if blocks_per_message is not None:
            text = re.sub(r'(?m)^max_blocks_per_message = \d+$', f"max_blocks_per_message = {blocks_per_message}", text)
        return text

    path = copy_config(args.source_dir, os.path.join(work, name), edit=edit)
    return path, data_dir, address


class Node:
    """A running `orvd node` whose standard output is read line by line."""

    def __init__(self, args, path):
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(os.path.dirname(path), "xdg"))
        self.proc = subprocess.Popen([args.orvd, "--config", path, "node"], cwd=os.path.dirname(path),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = output_lines(self.proc.stdout)
        self.seen = []

    def wait_line(self, pattern):
        deadline = time.monotonic() + PATIENCE
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no line matching {pattern!r} in {self.seen}"
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            assert line is not None, f"node ended before {pattern!r}: {self.seen} {self.proc.stderr.read()}"
            self.seen.append(line)
            if re.search(pattern, line):
                return line

    def stop(self):
        return stop_cleanly(self.proc, PATIENCE)


def book(data_dir):
    with open(os.path.join(data_dir, "peers.json"), encoding="utf-8") as f:
        return json.load(f)["peers"]


def wait_for_book_entry(data_dir, address):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        try:
            if address in book(data_dir):
                return
        except (OSError, ValueError):
            pass  # replaced by rename: never half-written, but may be absent at first
        time.sleep(0.1)
    raise AssertionError(f"{address} never reached {data_dir}/peers.json")


def test_two_nodes_connect_remember_each_other_and_stop_cleanly(args):
    with TempDir() as work:
        port_a, port_b = free_port(), free_port()
        path_a, data_a, addr_a = node_config(args, work, "a", port_a, [])
        path_b, data_b, addr_b = node_config(args, work, "b", port_b, [addr_a])

        a = Node(args, path_a)
        a.wait_line(rf"^ORV P2P node listening on {re.escape(addr_a)}$")
        a.wait_line(r"^Network=regtest advertise_addr=127\.0\.0\.1:\d+ automatic_discovery=dns "
                    r"public_seed_domains=0$")
        a.wait_line(r"^p2p status height=0 tip=[0-9a-f]{64} mempool=0 peers=0 active=0$")
        b = Node(args, path_b)
        b.wait_line(r"^Network=regtest .* public_seed_domains=1$")
        b.wait_line(r"^p2p status height=0 tip=[0-9a-f]{64} mempool=0 peers=1 active=\d$")

        wait_for_book_entry(data_b, addr_a)
        wait_for_book_entry(data_a, addr_b)
        for node in (a, b):
            node.stop()

        # A restart keeps the book.
        b = Node(args, path_b)
        b.wait_line(r"^p2p status .* peers=1 ")
        assert addr_a in book(data_b)
        b.stop()
        assert addr_b in book(data_a)

        for path in (path_a, path_b):
            checked = run_orvd(args.orvd, ["--config", path, "validate"], cwd=os.path.dirname(path))
            assert checked.code == 0, checked.err
            assert re.fullmatch(r"OK height=0 bestblockhash=[0-9a-f]{64}\n", checked.out), checked.out


def validated_tip(args, path):
    checked = run_orvd(args.orvd, ["--config", path, "validate"], cwd=os.path.dirname(path))
    assert checked.code == 0, checked.err
    found = re.fullmatch(r"OK height=(\d+) bestblockhash=([0-9a-f]{64})\n", checked.out)
    assert found, checked.out
    return int(found.group(1)), found.group(2)


def committed_height(data_dir):
    """The height CURRENT.json names; None while there is none."""
    try:
        with open(os.path.join(data_dir, "chain-v2", "CURRENT.json"), encoding="utf-8") as f:
            return json.load(f)["committed_height"]
    except (OSError, ValueError, KeyError):
        return None  # replaced by rename: absent at first, never half-written


def test_an_empty_node_catches_up_a_long_chain_in_runs_of_megabytes(args):
    """An empty node takes 4,200 blocks from a peer in runs of 2,000: each chain message is
    larger than a megabyte, and every run after the first lands on a chain of 2,000 blocks or
    more. Killed once its first run is committed, while the next ones are read, validated and
    saved, it restarts with a chain that validates and ends on the peer's tip."""
    with TempDir() as work:
        port_a, port_b = free_port(), free_port()
        path_a, _, addr_a = node_config(args, work, "a", port_a, [], blocks_per_message=2000)
        path_b, _, _ = node_config(args, work, "b", port_b, [addr_a], blocks_per_message=2000)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "a", "xdg"))
        run_regtest_fixture(args.orvd, path_a, env, 4200)
        height, tip = validated_tip(args, path_a)
        assert height == 4200, height
        engine = os.path.join(work, "a", "data", "chain-v2")
        journal = [f for f in os.listdir(engine) if f.endswith(".jsonl")]
        assert journal, os.listdir(engine)
        # The journal's lines are the blocks as a peer sends them: a run is over a megabyte.
        size = os.path.getsize(os.path.join(engine, journal[0]))
        assert size / 4201 * 2000 > 1 << 20, size

        a = Node(args, path_a)
        a.wait_line(rf"^p2p status height=4200 tip={tip} ")
        b = Node(args, path_b)
        data_b = os.path.join(work, "b", "data")
        deadline = time.monotonic() + PATIENCE
        while (committed_height(data_b) or 0) < 2000:
            assert time.monotonic() < deadline, "b never committed its first run"
            assert b.proc.poll() is None, b.proc.stderr.read()
            time.sleep(0.01)
        b.proc.kill()
        b.proc.wait(timeout=PATIENCE)
        killed_at, _ = validated_tip(args, path_b)
        assert 2000 <= killed_at <= 4200, killed_at
        b = Node(args, path_b)
        b.wait_line(rf"^p2p status height=4200 tip={tip} ")
        for node in (a, b):
            node.stop()
        assert validated_tip(args, path_b) == (4200, tip)


def test_a_node_brings_a_status_left_behind_up_to_date(args):
    """A node killed between a commit and the status refresh after it leaves "chain-status.json"
    naming an older tip, or none. The next node started on the directory, with no block to
    commit, rewrites it to name the committed tip."""
    with TempDir() as work:
        path, data, _ = node_config(args, work, "a", free_port(), [])
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "a", "xdg"))
        run_regtest_fixture(args.orvd, path, env, 5)
        tip = validated_tip(args, path)
        status_path = os.path.join(data, "chain-status.json")
        with open(status_path, encoding="utf-8") as f:
            older = json.load(f)
        # What the commit of block 4 left.
        older["recent_blocks"] = older["recent_blocks"][:-1]
        older["height"], older["tip_hash"] = 4, older["recent_blocks"][-1]["hash"]
        for left in (json.dumps(older), None):
            if left is None:
                os.remove(status_path)
            else:
                with open(status_path, "w", encoding="utf-8") as f:
                    f.write(left)
            assert storage_tip(data) != tip
            node = Node(args, path)
            node.wait_line(rf"^p2p status height=5 tip={tip[1]} ")
            deadline = time.monotonic() + PATIENCE
            while storage_tip(data) != tip:
                assert time.monotonic() < deadline, (left, storage_tip(data))
                time.sleep(0.05)
            node.stop()


def test_busy_bind_runs_outbound_only(args):
    with TempDir() as work:
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            path, _, addr = node_config(args, work, "a", port, [])
            node = Node(args, path)
            node.wait_line(rf"^ORV P2P node running outbound-only; inbound bind {re.escape(addr)} unavailable$")
            node.wait_line(r"^p2p status ")
            err = node.stop()
            assert f"p2p inbound listener disabled on {addr}: " in err, err
            assert "Continuing outbound-only." in err, err


def beacon(genesis_hash, listen_addr, node_id):
    return json.dumps({"marker": "orv-lan-discovery-v1", "protocol": 2, "network": "regtest-lan",
                       "magic": "0x4f525652", "genesis_hash": genesis_hash, "listen_addr": listen_addr,
                       "node_id": node_id, "miner_address": "", "height": 0, "tip_hash": genesis_hash,
                       "user_agent": "/ORV Rure:1.8.6/"}, separators=(",", ":")).encode()


def registry(data_dir):
    try:
        with open(os.path.join(data_dir, "peer-registry.json"), encoding="utf-8") as f:
            return {p["node_id"]: p for p in json.load(f)["peers"]}
    except (OSError, ValueError):
        return {}


def test_lan_node_records_a_beacon_only_for_its_sender(args):
    with TempDir() as work:
        discovery = free_udp_port()
        path, data_dir, addr = node_config(args, work, "a", free_port(), [], lan_discovery_port=discovery)
        node = Node(args, path)
        node.wait_line(rf"^Network=regtest-lan advertise_addr={re.escape(addr)} automatic_discovery=lan ")
        # At height 0 the tip is the genesis block.
        genesis = node.wait_line(r"^p2p status height=0 ").split("tip=")[1].split()[0]

        honest = beacon(genesis, "127.0.0.1:40001", "1111222233334444aaaa")
        forged = beacon(genesis, "127.0.0.2:40002", "5555666677778888bbbb")  # not its sender
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as lan:
            lan.bind(("127.0.0.1", 0))
            sender = "127.0.0.1:%d" % lan.getsockname()[1]
            # Like a LAN node, beacon until heard: the first may leave before the node listens.
            deadline = time.monotonic() + PATIENCE
            while "1111222233334444aaaa" not in registry(data_dir):
                assert time.monotonic() < deadline, "the beacon was never recorded"
                lan.sendto(forged, ("127.0.0.1", discovery))
                lan.sendto(honest, ("127.0.0.1", discovery))
                time.sleep(0.2)
        entry = registry(data_dir)["1111222233334444aaaa"]
        assert (entry["role"], entry["observed_addr"], entry["listen_addr"]) == ("auto-lan", sender, "127.0.0.1:40001"), entry
        wait_for_book_entry(data_dir, "127.0.0.1:40001")
        node.stop()
        assert "5555666677778888bbbb" not in registry(data_dir)
        assert "127.0.0.2:40002" not in book(data_dir)


def test_lan_discovery_port_in_use_stops_only_discovery(args):
    with TempDir() as work:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            discovery = taken.getsockname()[1]
            path, _, _ = node_config(args, work, "a", free_port(), [], lan_discovery_port=discovery)
            node = Node(args, path)
            node.wait_line(r"^p2p status height=0 ")
            err = node.stop()
            assert f"lan discovery stopped: failed to bind LAN discovery UDP port {discovery}: " in err, err


if __name__ == "__main__":
    main([test_two_nodes_connect_remember_each_other_and_stop_cleanly,
          test_an_empty_node_catches_up_a_long_chain_in_runs_of_megabytes,
          test_a_node_brings_a_status_left_behind_up_to_date, test_busy_bind_runs_outbound_only,
          test_lan_node_records_a_beacon_only_for_its_sender, test_lan_discovery_port_in_use_stops_only_discovery])
