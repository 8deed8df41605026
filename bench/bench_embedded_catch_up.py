#!/usr/bin/env python3
"""ORV-Rure's embedded node against `orvd node`, between real processes (not run by CI): a fresh
node of each kind catches up a 2,000-block testnet chain from two loopback orvd seeds; the
rounds alternate (the order swapped every round, so that drift hits both) and the medians and
their ratio are reported, from each program's start and from the start of its node (the
desktop program opens its window and reads its first wallet view before its node starts).
Then ORV-Rure and an `orvd node` both at the tip, idle, over the same
30 s: their CPU time against one core (the node's own share is the floor of the program's),
with and without the children they started (curl). Last, bench_window_wake: how long a
worker's answer waits for the frame that shows it in the real window at the idle pace. The
machine's load average is printed before and after.

    bench/bench_embedded_catch_up.py --orvd build/src/orvd/orvd --source-dir . [--rounds 3]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

from desktop_window_test import gui_env, rure_path, virtual_display  # noqa: E402
from embedded_network import LocalNetwork, RureProfile, storage_height, testnet_config, wait_until  # noqa: E402
from framework import TempDir, free_port, use_temporary_root  # noqa: E402

BLOCKS = 2000


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def cpu_seconds(pid, children=False):
    """User and system time of the process (and of its children it has waited for)."""
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / os.sysconf("SC_CLK_TCK")


def node_running(pid):
    """Whether the process runs its node yet: the P2P listener's thread exists."""
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/comm", encoding="utf-8") as f:
                if f.read().strip() == "orv-p2p-accept":
                    return True
    except OSError:
        pass
    return False


def until_tip(proc, data, started, what):
    """(seconds from the start to the tip, seconds from the node's start to the tip)."""
    node_at = None

    def at_tip():
        nonlocal node_at
        if node_at is None and node_running(proc.pid):
            node_at = time.monotonic()
        return storage_height(data) == BLOCKS

    wait_until(what, at_tip, deadline_s=1200, every=0.05)
    done = time.monotonic()
    return done - started, done - (node_at if node_at is not None else started)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def timed_to_tip(proc, data, started, what, keep, folder):
    """Seconds from `started` until `proc` is at the tip; the process is kept running (and
    handed back) only when `keep`, else stopped and its `folder` removed."""
    try:
        elapsed = until_tip(proc, data, started, what)
    except BaseException:
        stop(proc)
        raise
    if keep:
        return elapsed, proc
    stop(proc)
    shutil.rmtree(folder, ignore_errors=True)
    return elapsed, None


def orvd_round(args, net, work, n, keep=False):
    folder = os.path.join(work, f"orvd-{n}")
    data = os.path.join(folder, "data")
    config = testnet_config(args.source_dir, folder, data, free_port(), net.seeds)
    started = time.monotonic()
    proc = subprocess.Popen([args.orvd, "--config", config, "node"], cwd=folder, env=net.env(net.seeds),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return timed_to_tip(proc, data, started, "orvd node at the tip", keep, folder)


def rure_round(args, net, work, display, n, keep=False):
    home = os.path.join(work, f"home-{n}")
    rwork = os.path.join(work, f"rure-{n}")
    os.makedirs(home)
    os.makedirs(rwork)
    profile = RureProfile(args, rwork, home, net)
    env = gui_env(display, home)
    env.update(net.network_vars(net.seeds))
    started = time.monotonic()
    proc = subprocess.Popen([rure_path(args)], cwd=profile.folder, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return timed_to_tip(proc, profile.data_dir, started, "ORV-Rure at the tip", keep, rwork)


def idle_cpu(args, net, work, display):
    """ORV-Rure and orvd node, both at the tip and idle, measured over the same 30 s."""
    _, rure = rure_round(args, net, work, display, "idle", keep=True)
    try:
        _, node = orvd_round(args, net, work, "idle", keep=True)
    except BaseException:
        stop(rure)
        raise
    try:
        time.sleep(5)  # the start-up reads settle
        before = {p.pid: (cpu_seconds(p.pid), cpu_seconds(p.pid, True)) for p in (rure, node)}
        time.sleep(30)
        for name, p in (("ORV-Rure", rure), ("orvd node", node)):
            own = cpu_seconds(p.pid) - before[p.pid][0]
            whole = cpu_seconds(p.pid, True) - before[p.pid][1]
            print(f"{name} at the tip, idle, 30 s: {own:.2f} s of CPU = {100 * own / 30:.1f} % of one core, "
                  f"{100 * whole / 30:.1f} % with its children" + (" (target < 2 %)" if p is rure else ""))
    finally:
        stop(rure)
        stop(node)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvd", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--wake-bench", help="bench_window_wake (default: bench/ of the orvd build)")
    args = parser.parse_args()
    args.orvd = os.path.abspath(args.orvd)
    build = os.path.dirname(os.path.dirname(os.path.dirname(args.orvd)))
    args.wake_bench = os.path.abspath(args.wake_bench or os.path.join(build, "bench", "bench_window_wake"))
    args.source_dir = os.path.abspath(args.source_dir)
    use_temporary_root()
    print(f"load before: {load()}")
    with TempDir() as work:
        net = LocalNetwork(args, work, BLOCKS)
        try:
            net.start_all()
            orvd_times, rure_times = [], []
            with virtual_display() as display:
                for n in range(args.rounds):
                    order = ("orvd", "rure") if n % 2 == 0 else ("rure", "orvd")
                    for kind in order:
                        if kind == "orvd":
                            orvd_times.append(orvd_round(args, net, work, n)[0])
                        else:
                            rure_times.append(rure_round(args, net, work, display, n)[0])
                    print(f"round {n + 1}: orvd {orvd_times[-1][0]:.2f} s ({orvd_times[-1][1]:.2f} s after its "
                          f"node started), ORV-Rure {rure_times[-1][0]:.2f} s ({rure_times[-1][1]:.2f} s)", flush=True)
                for part, what in ((0, "from the program's start"), (1, "from the node's start")):
                    om = statistics.median(t[part] for t in orvd_times)
                    rm = statistics.median(t[part] for t in rure_times)
                    print(f"catch-up of {BLOCKS} blocks {what}: orvd node median {om:.2f} s, ORV-Rure median "
                          f"{rm:.2f} s, ratio {rm / om:.2f} (target <= 1.10)")

                idle_cpu(args, net, work, display)
        finally:
            net.stop_all()
        wake = subprocess.run([args.wake_bench], capture_output=True, text=True, timeout=1200)
        sys.stdout.write(wake.stdout)
        if wake.returncode != 0:
            print(f"bench_window_wake failed: {wake.stderr.strip()}")
    print(f"load after: {load()}")


if __name__ == "__main__":
    main()
