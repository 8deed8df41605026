#!/usr/bin/env python3
"""Catch-up on the protocol road's final chain (not run by CI): the road of
tests/functional/protocol_road.py is driven to its end (every protocol action, the kills and
the partition), then an empty node catches up from A, B and C, and `orvd validate` replays a
copy of the same chain from genesis, alternated --rounds times so that drift hits both.
Reports the median of each, in seconds and blocks per second, and their ratio.

    bench/bench_protocol_road.py --orvd build/src/orvd/orvd [--rounds 7]
"""

import argparse
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

from framework import TempDir, use_temporary_root  # noqa: E402
from main_road import log, wait_for  # noqa: E402
import protocol_road  # noqa: E402


def rpc_tip(node):
    status, body = node.rpc_call("GET", "/rpc/v1/chain/tip")
    return status == 200 and (body["height"], body["tip_hash"])


def catch_up(net, name, tip):
    """Seconds from starting an empty node to its RPC showing `tip`; the stopped node."""
    node = protocol_road.ProtocolNode(net.args.orvd, net.args.source_dir, net.work, name,
                                      [net.a.address, net.b.address, net.c.address], rpc=True)
    node.settings["max_requests_per_minute"] = 1000000
    node.write_config()
    start = time.monotonic()
    node.start()
    wait_for(f"{name} to catch up", lambda: rpc_tip(node) == tip, quiet=True)
    took = time.monotonic() - start
    node.stop()
    return took, node


def replay(node, tip):
    start = time.monotonic()
    checked = node.orvd("validate", timeout=3600)
    took = time.monotonic() - start
    assert checked.out == f"OK height={tip[0]} bestblockhash={tip[1]}\n", checked
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvd", required=True)
    parser.add_argument("--source-dir", default=os.path.join(HERE, ".."))
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    args.orvd = os.path.abspath(args.orvd)
    args.source_dir = os.path.abspath(args.source_dir)
    root = use_temporary_root()
    times = []
    with TempDir() as work:
        net = protocol_road.Network(args, work)
        try:
            road = [s for s in protocol_road.STEPS if s[1] is not protocol_road.step_validate]
            protocol_road.run_steps(net, road, times)
            tip = net.c.tip()
            # A warm-up catch-up, whose directory is the copy that validate replays.
            _, first = catch_up(net, "warm", tip)
            copy = protocol_road.ProtocolNode(args.orvd, args.source_dir, work, "replay")
            shutil.copytree(first.data_dir, copy.data_dir)
            caught, replayed = [], []
            for round_ in range(args.rounds):
                for kind in (("catch", "validate") if round_ % 2 == 0 else ("validate", "catch")):
                    if kind == "catch":
                        took, node = catch_up(net, f"d{round_}", tip)
                        shutil.rmtree(node.dir)
                        caught.append(took)
                    else:
                        replayed.append(replay(copy, tip))
                log(f"  round {round_ + 1}: catch-up {caught[-1]:.3f} s, validate {replayed[-1]:.3f} s")
        finally:
            protocol_road.shut_down(net)
    shutil.rmtree(root, ignore_errors=True)
    c, v = statistics.median(caught), statistics.median(replayed)
    log(f"chain: {tip[0]} blocks carrying every protocol's actions; {args.rounds} rounds alternated")
    log(f"catch-up of an empty node from A, B and C: median {c:.3f} s ({tip[0] / c:.0f} blocks/s)")
    log(f"orvd validate of the same chain from genesis: median {v:.3f} s ({tip[0] / v:.0f} blocks/s)")
    log(f"catch-up takes {c / v:.2f} x the replay's time")


if __name__ == "__main__":
    main()
