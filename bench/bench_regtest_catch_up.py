#!/usr/bin/env python3
"""An empty regtest node catching up from one peer, between real processes (not run by CI),
against one `orvd init` of the peer's directory: the load of the same chain. The chain is the
one bench_init_signatures keeps with --dir (2,000 blocks of 50 signed spends):

    build/bench/bench_init_signatures --dir=/tmp/sigchain --rounds=1
    bench/bench_regtest_catch_up.py --orvd build/src/orvd/orvd --dir /tmp/sigchain [--rounds 7]
        [--before PATH]

Each round starts a fresh empty node B with the peer A as its only bootnode and times it from
its start to its RPC showing A's tip; catch-up and init alternate, the order swapped every
round, so that drift hits both. Reports the medians, their ratio, the same in processor time
(B's own at its tip against init's; wall time on a loaded machine says more of the load than
of the node), the bytes B's process wrote
(/proc/<pid>/io) by the tip and once its background storage work is through, against the
size of the journal it ends with, and the machine's load average before and after. With
--before, an earlier orvd serves a peer of its own and catches up from it in every round as
well, so that a change is measured against the same loads in the same run.
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

from framework import TempDir, use_temporary_root, written_bytes  # noqa: E402
from main_road import Node, log, wait_for  # noqa: E402

# The chain of bench_init_signatures is mined under this subsidy.
SETTINGS = {"initial_subsidy_atoms": "5000000000", "max_requests_per_minute": "1000000"}


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def machine_ticks():
    """All cores' processor time so far and the part a hypervisor gave to other guests (steal),
    in clock ticks."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]
    return sum(fields), fields[7]


def stolen_share(start):
    """The share of the machine's processor time since `start` that its host took back: a
    virtual machine slowed that way shows no load of its own."""
    total, stolen = machine_ticks()
    if total <= start[0]:
        return "unknown"
    return f"{100 * (stolen - start[1]) / (total - start[0]):.0f} %"


def rpc_tip(node):
    status, body = node.rpc_call("GET", "/rpc/v1/chain/tip")
    return status == 200 and (body["height"], body["tip_hash"])


def cpu_seconds(pid):
    """User and system seconds of a running process so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def journal_bytes(data_dir):
    engine = os.path.join(data_dir, "chain-v2")
    return sum(os.path.getsize(os.path.join(engine, f)) for f in os.listdir(engine) if f.endswith(".jsonl"))


def exported_height(data_dir):
    """The height "legacy-export-status.json" names once no export runs; None before."""
    engine = os.path.join(data_dir, "chain-v2")
    if os.path.exists(os.path.join(engine, "LEGACY-EXPORT.lock")):
        return None
    with open(os.path.join(engine, "legacy-export-status.json"), encoding="utf-8") as f:
        return json.load(f)["height"]


def new_node(args, work, name, bootnodes=(), rpc=False, orvd=None):
    node = Node(orvd or args.orvd, args.source_dir, work, name, bootnodes, rpc=rpc)
    node.settings.update(SETTINGS)
    node.write_config()
    return node


def poll_until(check, start, what, patience=3600, every=0.005):
    """Seconds from `start` until `check` holds, polled every 5 ms: the tests' 50 ms poll would
    add 25 ms on average to a figure that init, timed to its exit, does not pay."""
    while True:
        try:
            if check():
                return time.monotonic() - start
        except (OSError, ValueError, AssertionError):
            pass  # the node's RPC is not up yet
        if time.monotonic() - start > patience:
            raise AssertionError(f"gave up after {patience} s waiting for {what}")
        time.sleep(every)


def catch_up(args, work, name, a, tip, orvd=None):
    """Seconds from B's start to its tip; bytes written by then and once its export is through."""
    b = new_node(args, work, name, [a.address], rpc=True, orvd=orvd)
    start = time.monotonic()
    b.start()
    took = poll_until(lambda: rpc_tip(b) == tip, start, f"{name} to catch up")
    cpu = cpu_seconds(b.proc.pid)
    at_tip = written_bytes(b.proc.pid)
    try:
        wait_for(f"{name}'s export", lambda: exported_height(b.data_dir) == tip[0], patience=120, quiet=True)
    except AssertionError:
        pass  # reported as what was written by then
    settled = written_bytes(b.proc.pid)
    b.stop()
    journal = journal_bytes(b.data_dir)
    shutil.rmtree(b.dir)
    return took, cpu, at_tip, settled, journal


def init(loaded):
    """Wall and processor seconds of one `orvd init`."""
    cpu = children_cpu_seconds()
    start = time.monotonic()
    loaded.ok("init", timeout=3600)
    return time.monotonic() - start, children_cpu_seconds() - cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvd", required=True)
    parser.add_argument("--dir", required=True, help="the directory bench_init_signatures --dir kept")
    parser.add_argument("--source-dir", default=os.path.join(HERE, ".."))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--before", help="an earlier orvd, measured in the same rounds")
    args = parser.parse_args()
    args.orvd = os.path.abspath(args.orvd)
    if args.before:
        args.before = os.path.abspath(args.before)
    args.source_dir = os.path.abspath(args.source_dir)
    root = use_temporary_root()
    log(f"load average before: {load()}")
    with TempDir() as work:
        a = new_node(args, work, "a")
        shutil.copytree(os.path.join(args.dir, "node"), a.data_dir)
        loaded = new_node(args, work, "loaded")
        shutil.copytree(os.path.join(args.dir, "node"), loaded.data_dir)
        a_before = None
        if args.before:
            a_before = new_node(args, work, "a-before", orvd=args.before)
            shutil.copytree(os.path.join(args.dir, "node"), a_before.data_dir)
        a.start()
        try:
            if a_before:
                a_before.start()
            tip = a.tip()
            init(loaded)  # warms the page cache
            rounds_start = machine_ticks()
            caught, inits, at_tip, settled, caught_cpu, inits_cpu = [], [], [], [], [], []
            earlier, earlier_cpu = [], []
            journal = 0
            kinds = ["catch", "init"] + (["before"] if a_before else [])
            for round_ in range(args.rounds):
                for kind in (kinds if round_ % 2 == 0 else kinds[::-1]):
                    if kind == "catch":
                        took, cpu, wrote, wrote_all, journal = catch_up(args, work, f"b{round_}", a, tip)
                        caught.append(took)
                        caught_cpu.append(cpu)
                        at_tip.append(wrote)
                        settled.append(wrote_all)
                    elif kind == "before":
                        took, cpu, _, _, _ = catch_up(args, work, f"e{round_}", a_before, tip, orvd=args.before)
                        earlier.append(took)
                        earlier_cpu.append(cpu)
                    else:
                        took, cpu = init(loaded)
                        inits.append(took)
                        inits_cpu.append(cpu)
                before_text = (f", before: catch-up {earlier[-1]:.3f} s ({earlier_cpu[-1]:.2f} s processor)"
                               if a_before else "")
                log(f"  round {round_ + 1}: catch-up {caught[-1]:.3f} s ({caught_cpu[-1]:.2f} s processor), "
                    f"init {inits[-1]:.3f} s ({inits_cpu[-1]:.2f} s processor), "
                    f"written {at_tip[-1] / 1e6:.1f} MB at the tip, {settled[-1] / 1e6:.1f} MB settled{before_text}; "
                    f"load {load()}")
            stolen = stolen_share(rounds_start)
        finally:
            a.stop()
            if a_before and a_before.proc:
                a_before.stop()
    shutil.rmtree(root, ignore_errors=True)
    c, i = statistics.median(caught), statistics.median(inits)
    log(f"chain: {tip[0]} blocks, journal {journal / 1e6:.1f} MB; {args.rounds} rounds alternated")
    log(f"catch-up of an empty node from one peer: median {c:.3f} s; orvd init: median {i:.3f} s; "
        f"{c / i:.2f} x one load (target at most 1.2)")
    cc, ic = statistics.median(caught_cpu), statistics.median(inits_cpu)
    log(f"processor time: catch-up median {cc:.2f} s (the catching-up node only); init median {ic:.2f} s; "
        f"{cc / ic:.2f} x")
    if args.before:
        e, ec = statistics.median(earlier), statistics.median(earlier_cpu)
        log(f"before: catch-up median {e:.3f} s, {e / i:.2f} x one load; processor time median {ec:.2f} s, "
            f"{ec / ic:.2f} x")
    log(f"written by the catching-up node: median {statistics.median(at_tip) / 1e6:.1f} MB at the tip, "
        f"{statistics.median(settled) / 1e6:.1f} MB once its export is through")
    log(f"load average after: {load()}; processor time the host took back during the rounds: {stolen}")


if __name__ == "__main__":
    main()
