#!/usr/bin/env python3
"""The main road at size, between real `orvd node` processes on loopback (not run by CI):
three nodes, a chain of --blocks RPC-mined blocks carrying --spends wallet spends each, then an
empty fourth node catching up. Reports

  - block propagation from the miner's submit to the same tip on each other node (median, p95),
  - RPC template-to-accepted latency on the miner (template batch, grind, submit; median, p95),
  - D's catch-up in blocks per second against a replay of the same chain from genesis
    (`orvd validate` on a copy of D's directory) in the same run.

The spends of a block are signed from A's wallet by the build's bench/main_road_spends and
handed to A as one peer's mempool message, which A relays to B and C. (`orvd send` replays
the whole chain from genesis on every call, over a second a spend on the full-size chain.)

    bench/bench_main_road.py --orvd build/src/orvd/orvd [--blocks 1000] [--spends 20]

Full size keeps four nodes and the script busy for about five minutes on an 8-core machine.
Smaller sizes for a quick look: --blocks 50 --spends 5 (about 15 s), --blocks 200 --spends 20
(about 45 s).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

from framework import TempDir  # noqa: E402
from main_road import Node, log, stop_all, wait_for  # noqa: E402

MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")


def grind(template):
    import hashlib
    prefix = bytes.fromhex(template["header_prefix_hex"])
    target = int(template["target_hex"], 16)
    for nonce in range(1 << 32):
        digest = hashlib.sha256(hashlib.sha256(prefix + nonce.to_bytes(4, "little")).digest()).digest()
        if int.from_bytes(digest[::-1], "big") <= target:
            return nonce, digest.hex()
    raise RuntimeError("no nonce")


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def figures(name, seconds):
    ms = [s * 1000 for s in seconds]
    log(f"{name}: n={len(ms)} median={statistics.median(ms):.1f} ms p95={percentile(ms, 0.95):.1f} ms "
        f"max={max(ms):.1f} ms")


class TipWatcher:
    """Polls a node's RPC tip as fast as it answers and notes when each height first shows."""

    def __init__(self, node):
        self.node = node
        self.first_seen = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                status, body = self.node.rpc_call("GET", "/rpc/v1/chain/tip")
            except OSError:
                continue
            if status == 200:
                now = time.monotonic()
                for h in range(max(self.first_seen, default=-1) + 1, body["height"] + 1):
                    self.first_seen.setdefault(h, now)

    def close(self):
        self.stop.set()
        self.thread.join()


def rpc_tip(node):
    status, body = node.rpc_call("GET", "/rpc/v1/chain/tip")
    return status == 200 and (body["height"], body["tip_hash"])


def mine_rpc(node, address):
    """Template batch, grind, submit on `node`; (height, hash, submit instant, latency)."""
    start = time.monotonic()
    status, batch = node.rpc_call("GET", f"/rpc/v1/mining/template-batch?address={address}&count=2")
    assert status == 200 and batch["ok"], (status, batch)
    template = batch["templates"][0]
    nonce, block_hash = grind(template)
    submitted = time.monotonic()
    status, answer = node.rpc_call("POST", "/rpc/v1/mining/submit-block",
                                   {"job_id": template["job_id"], "nonce": nonce})
    assert status == 200 and answer.get("accepted"), (status, answer)
    return template["height"], block_hash, submitted, time.monotonic() - start, template["transaction_count"]


def sign_and_hand_over(node, tool, recipient, count):
    """`count` spends of 0.001 from `node`'s wallet, given to `node` over P2P; their txids."""
    proc = subprocess.run([tool, node.config, node.address, recipient, "0.001", str(count)],
                          cwd=node.dir, env=node.env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    txids = proc.stdout.split()
    assert len(txids) == count, proc
    return txids


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--orvd", required=True, help="the orvd program of the build")
    parser.add_argument("--source-dir", default=os.path.join(HERE, ".."),
                        help="the source tree (for config/regtest.toml)")
    parser.add_argument("--blocks", type=int, default=1000,
                        help="measured RPC-mined blocks (default 1000; 50 for a quick look)")
    parser.add_argument("--spends", type=int, default=20,
                        help="wallet spends in each measured block (default 20; 5 for a quick look)")
    parser.add_argument("--spends-tool", help="main_road_spends (default: the build's bench/)")
    args = parser.parse_args()
    orvd = os.path.abspath(args.orvd)
    spends_tool = os.path.abspath(args.spends_tool or os.path.join(
        os.path.dirname(orvd), "..", "..", "bench", "main_road_spends"))

    with TempDir() as work:
        a = Node(orvd, args.source_dir, work, "a", rpc=True)
        b = Node(orvd, args.source_dir, work, "b", [a.address], rpc=True)
        c = Node(orvd, args.source_dir, work, "c", [a.address, b.address], rpc=True)
        nodes = [a, b, c]
        for node in nodes:
            node.settings["max_requests_per_minute"] = 1000000  # the tip watchers poll hard
            node.write_config()
            node.start()
        try:
            wait_for("B and C in A's book", lambda: {b.address, c.address} <= set(a.peer_book()["peers"]))
            # One mature coinbase per spend of a block (maturity 100); each spend's change is
            # confirmed by the next block and spent again.
            r = a.orvd("mine", str(110 + args.spends), timeout=3600)
            assert r.code == 0, r
            b_address = re.search(r"rorv1[0-9a-f]{48}", b.ok("wallet-new")).group(0)
            own = a.address_of_wallet()

            watchers = {n.name: TipWatcher(n) for n in (b, c)}
            propagation, latency, carried = [], [], []
            submits = {}
            spend_time = 0.0
            for i in range(args.blocks):
                if args.spends:
                    t = time.monotonic()
                    sign_and_hand_over(a, spends_tool, b_address, args.spends)
                    spend_time += time.monotonic() - t
                    # A answers the tool's ping only after taking the batch in.
                    pooled = a.rpc_call("GET", "/rpc/v1/mempool")[1]["count"]
                    assert pooled >= args.spends, f"A took {pooled} of {args.spends} spends"
                height, _, submitted, took, txs = mine_rpc(a, own)
                submits[height] = submitted
                latency.append(took)
                carried.append(txs - 1)
                if (i + 1) % 50 == 0:
                    log(f"  {i + 1} blocks")
            tip = a.tip()
            wait_for("B and C at A's tip", lambda: b.tip() == tip and c.tip() == tip)
            for w in watchers.values():
                w.close()
            for height, submitted in submits.items():
                for w in watchers.values():
                    propagation.append(w.first_seen[height] - submitted)

            d = Node(orvd, args.source_dir, work, "d", [a.address], rpc=True)
            d.settings["max_requests_per_minute"] = 1000000
            d.write_config()
            d.start()
            nodes.append(d)
            start = time.monotonic()
            wait_for("D to catch up", lambda: rpc_tip(d) == tip, patience=7200, quiet=True)
            catch_up = time.monotonic() - start
            d.stop()
            replay_dir = os.path.join(work, "replay")
            shutil.copytree(d.dir, replay_dir)
            replay = Node(orvd, args.source_dir, work, "replay")  # same directory layout, not started
            start = time.monotonic()
            checked = replay.orvd("validate", timeout=7200)
            replay_time = time.monotonic() - start
            assert checked.code == 0 and checked.out.startswith(f"OK height={tip[0]} "), checked

            # For scale: what one spend costs through the command on the final chain.
            sends = []
            for _ in range(5):
                t = time.monotonic()
                sent = a.orvd("send", b_address, "0.001")
                sends.append(time.monotonic() - t)
                assert sent.code == 0, sent

            log(f"chain: {tip[0]} blocks; {args.blocks} measured blocks carrying a median of "
                f"{statistics.median(carried)} spends (asked {args.spends}); spends took "
                f"{spend_time:.1f} s in all")
            figures("one orvd send on the final chain (for scale)", sends)
            figures("block propagation, submit on A to the same tip on B and C", propagation)
            figures("RPC template-to-accepted on A", latency)
            log(f"catch-up of empty D: {tip[0] / catch_up:.1f} blocks/s ({catch_up:.2f} s); "
                f"replay from genesis (validate): {tip[0] / replay_time:.1f} blocks/s ({replay_time:.2f} s); "
                f"catch-up at {replay_time / catch_up:.2f} x the replay's speed")
        finally:
            stop_all([n for n in nodes if n.running()])


if __name__ == "__main__":
    main()
