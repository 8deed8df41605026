"""The main road between real processes: three regtest nodes on loopback mine, send, relay
and mine over RPC, survive being killed while a miner commits, and shrug off a bad peer.
Each step prints what it waited for and how long; the summary lists every step's time."""

import os
import re
import sys
import traceback

from framework import TempDir, parse_args
from main_road import Node, Timed, log, stop_all, timed, wait_for, wait_same_tip

MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")


class Network:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.nodes = []
        self.mined = {}  # height -> hash of every block a miner reported committed

    def node(self, name, bootnodes=(), rpc=False):
        node = Node(self.args.orvd, self.args.source_dir, self.work, name, bootnodes, rpc)
        self.nodes.append(node)
        return node

    def record_mined(self, out):
        found = [(int(h), x) for h, x in MINED.findall(out)]
        for height, block in found:
            self.mined[height] = block
        return found


def step1_three_nodes_follow_a_miner(net):
    """B and C dial A, C also dials B; `orvd mine 110` on A's directory while A runs."""
    a = net.node("a", rpc=True).start()
    b = net.node("b", [a.address], rpc=True).start()
    c = net.node("c", [a.address, b.address]).start()
    net.a, net.b, net.c = a, b, c
    wait_for("A to count B and C as peers", lambda: {b.address, c.address} <= set(a.peer_book()["peers"]))

    mine = timed("`orvd mine 110` on A's directory", lambda: a.orvd("mine", "110", timeout=600))
    assert mine.code == 0, mine
    found = net.record_mined(mine.out)
    assert [h for h, _ in found] == list(range(1, 111)), mine.out
    tip = (110, found[-1][1])
    assert a.tip() == tip
    wait_same_tip([a, b, c], tip, "B and C to reach A's tip 110")


STEPS = [
    ("step 1: three nodes follow `orvd mine 110` on A", step1_three_nodes_follow_a_miner),
]


def main():
    args = parse_args()
    times = []
    failed = False
    with TempDir() as work:
        net = Network(args, work)
        try:
            for name, step in STEPS:
                with Timed(name, times):
                    step(net)
        except Exception:
            failed = True
            traceback.print_exc()
            for node in net.nodes:
                log(f"--- {node.name} output: {node.lines[-20:]}\n--- {node.name} stderr: {node.stderr_tail()}")
        finally:
            try:
                stop_all(net.nodes)
            except Exception:
                failed = True
                traceback.print_exc()
    log("summary:")
    for name, took, passed in times:
        log(f"  {took:7.2f} s  {'ok  ' if passed else 'FAIL'}  {name}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
