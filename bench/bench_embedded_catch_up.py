#!/usr/bin/env python3
"""ORV-Rure's embedded node against `orvd node`, between real processes (not run by CI): a fresh
node of each kind catches up a 2,000-block testnet chain from two loopback orvd seeds; the
rounds alternate (the order swapped every round, so that drift hits both) and the medians and
their ratio are reported, from each program's start and from the start of its node (the
desktop program opens its window and reads its first wallet view before its node starts).
Then ORV-Rure and an `orvd node` both at the tip, idle, over the same 30 s: their CPU time
against one core (the node's own share is the floor of the program's), with and without the
children they started (curl). Then block to view: a fresh ORV-Rure (hosted by orv-rure-driver,
which reads what its window draws) and a fresh `orvd node` catch up and connect to both seeds;
the seeds take turns mining a block through their RPC, and each block is timed from the moment
the mining seed's commit pointer (chain-v2/CURRENT.json) names it to the moment the `orvd
node`'s and the embedded node's pointers name it, and to the first frame whose "Live chain
data" title shows its height. The window mostly learns of a block when it re-reads its view,
every 15 s while nothing is pending (sometimes sooner), so each block is mined after a random
pause within that interval: the blocks do not all fall at one phase of it. Both observers see
the same blocks at once, so drift hits both. Last, bench_window_wake: how long a worker's
answer waits for the frame that shows it in the real window at the idle pace. The medians,
their ratios and the machine's load average before and after end the output as one table;
progress goes to standard error.

    bench/bench_embedded_catch_up.py --orvd build/src/orvd/orvd --source-dir . [--rounds 3]
        [--relay-blocks 15]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

from desktop_embedded_send_test import MiningNode  # noqa: E402
from desktop_window_test import gui_env, rure_path, virtual_display  # noqa: E402
from embedded_network import LocalNetwork, RureProfile, storage_height, testnet_config, wait_until  # noqa: E402
from framework import TempDir, free_port, seeded_random, use_temporary_root  # noqa: E402
from rure_driver import RureDriver  # noqa: E402

BLOCKS = 2000
# The commit pointers are looked at this often; a block reaches a peer in milliseconds.
POLL_S = 0.001
# Generous for one mined block to reach every node and the window, even on a loaded machine.
BLOCK_DEADLINE_S = 120
# How often the window re-reads its view while nothing is pending.
REREAD_S = 15


def note(text):
    print(text, file=sys.stderr, flush=True)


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


def committed_height(data_dir):
    """The height the data directory's commit pointer names, or None before there is one."""
    try:
        with open(os.path.join(data_dir, "chain-v2", "CURRENT.json"), encoding="utf-8") as f:
            return json.load(f).get("committed_height")
    except (OSError, ValueError):
        return None


class CommitWatcher:
    """Looks at the commit pointers of named data directories every POLL_S (a stat, the file
    read only when it changed; the order turns every pass so that no directory is always
    looked at first) and keeps the first instant each height showed in each."""

    def __init__(self, dirs):
        self.dirs = dict(dirs)
        self.first_seen = {name: {} for name in self.dirs}
        self.passes = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        stamps = {}
        names = list(self.dirs)
        while not self.stop.is_set():
            names = names[1:] + names[:1]
            for name in names:
                path = os.path.join(self.dirs[name], "chain-v2", "CURRENT.json")
                try:
                    st = os.stat(path)
                except OSError:
                    continue
                stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
                if stamps.get(name) == stamp:
                    continue
                now = time.monotonic()
                height = committed_height(self.dirs[name])
                if height is None:
                    continue
                stamps[name] = stamp
                with self.lock:
                    seen = self.first_seen[name]
                    for h in range(max(seen, default=height - 1) + 1, height + 1):
                        seen.setdefault(h, now)
            self.passes += 1
            time.sleep(POLL_S)

    def seen(self, name, height):
        with self.lock:
            return self.first_seen[name].get(height)

    def pass_ms(self):
        return 1000 * (time.monotonic() - self.started) / max(self.passes, 1)

    def close(self):
        self.stop.set()
        self.thread.join()


def tcp_links(pid):
    """(local, remote) of the established TCP connections the process holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    links = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "01" and fields[9] in inodes:
                links.add((fields[1], fields[2]))
    return links


def connected(pid, other):
    """Whether the two processes hold the two ends of one TCP connection."""
    theirs = tcp_links(other)
    return any((remote, local) in theirs for local, remote in tcp_links(pid))


class WindowWait:
    """The driver's wait for a text in the window, in a thread of its own: the driver answers
    from the first frame that draws it, and the answer's arrival is noted."""

    def __init__(self, driver, text):
        self.at = None
        self.widget = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(driver, text), daemon=True)
        self.thread.start()

    def _run(self, driver, text):
        try:
            self.widget = driver.wait_text(text, seconds=BLOCK_DEADLINE_S)
            self.at = time.monotonic()
        except BaseException as err:  # handed to the waiting thread
            self.error = err

    def join(self, what):
        self.thread.join(BLOCK_DEADLINE_S + 60)
        if self.thread.is_alive():
            raise AssertionError(f"no answer from the driver about {what}")
        if self.error is not None:
            raise AssertionError(f"waiting for {what}: {self.error}")
        return self.at


def shown_tip(height):
    """The tail of the "Live chain data" title while the window's local tip is `height` and no
    higher tip is known ("...   |   local #N / network #M" before that)."""
    return f"   |   #{height}"


def block_to_view(args, net, miners, work, display, count):
    """Per mined block, seconds from the mining seed's commit to the `orvd node`'s commit, to
    the embedded node's commit and to the window's first frame that shows it."""
    home = os.path.join(work, "home-relay")
    rwork = os.path.join(work, "rure-relay")
    os.makedirs(home)
    os.makedirs(rwork)
    profile = RureProfile(args, rwork, home, net)
    env = gui_env(display, home)
    env.update(net.network_vars(net.seeds))
    # No --snapshot-dump: writing the view out in the frame that applies it would delay the draw.
    driver = RureDriver(args, cwd=profile.folder, env=env)
    node = None
    try:
        _, node = orvd_round(args, net, work, "relay", keep=True)
        node_dir = os.path.join(work, "orvd-relay", "data")
        wait_until("ORV-Rure's embedded node at the tip", lambda: committed_height(profile.data_dir) == BLOCKS,
                   deadline_s=1200, every=0.1)
        driver.wait_text(shown_tip(BLOCKS), seconds=600)
        seeds = {name: net.procs[name].pid for name in ("a", "b")}
        for who, pid in (("orvd node", node.pid), ("ORV-Rure", driver.proc.pid)):
            for seed, seed_pid in seeds.items():
                wait_until(f"{who} connected to seed {seed}", lambda: connected(pid, seed_pid), deadline_s=300,
                           every=0.2)
        watcher = CommitWatcher({"a": os.path.join(work, "a", "data"), "b": os.path.join(work, "b", "data"),
                                 "orvd": node_dir, "rure": profile.data_dir})
        samples = []
        rng = seeded_random()
        try:
            for i in range(count):
                height = BLOCKS + 1 + i
                seed = "ab"[i % 2]
                # A block arrives at any moment of the window's re-read schedule.
                time.sleep(rng.uniform(0, REREAD_S))
                window = WindowWait(driver, shown_tip(height))
                mined = miners[seed].mine(net.miner_address)
                assert mined == height, (mined, height)
                wait_until(f"block #{height} committed by both seeds, the orvd node and ORV-Rure's node",
                           lambda: all(watcher.seen(n, height) for n in ("a", "b", "orvd", "rure")),
                           deadline_s=BLOCK_DEADLINE_S, every=0.01)
                shown = window.join(f"the window to show #{height}")
                assert window.widget["label"].startswith("Live chain data"), window.widget
                start = watcher.seen(seed, height)
                sample = tuple(t - start for t in (watcher.seen("orvd", height), watcher.seen("rure", height), shown))
                samples.append(sample)
                note(f"block #{height} mined by seed {seed}: orvd node {1000 * sample[0]:.1f} ms, ORV-Rure's node "
                     f"{1000 * sample[1]:.1f} ms, its window {1000 * sample[2]:.1f} ms")
        finally:
            watcher.close()
        return samples, watcher.pass_ms()
    finally:
        driver.close()
        if node is not None:
            stop(node)


def ms(seconds):
    return f"{1000 * seconds:.1f} ms"


def table(rows):
    """The summary: a heading row, then one row per figure, columns padded to their widths."""
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvd", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--relay-blocks", type=int, default=15, help="blocks mined for block to view (default 15)")
    parser.add_argument("--wake-bench", help="bench_window_wake (default: bench/ of the orvd build)")
    args = parser.parse_args()
    args.orvd = os.path.abspath(args.orvd)
    build = os.path.dirname(os.path.dirname(os.path.dirname(args.orvd)))
    args.wake_bench = os.path.abspath(args.wake_bench or os.path.join(build, "bench", "bench_window_wake"))
    args.source_dir = os.path.abspath(args.source_dir)
    use_temporary_root()
    load_before = load()
    print(f"load before: {load_before}", flush=True)
    with TempDir() as work:
        net = LocalNetwork(args, work, BLOCKS)
        # The seeds mine through their RPC (enabled before they start).
        miners = {name: MiningNode(net.configs[name], work) for name in ("a", "b")}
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
                    note(f"round {n + 1}: orvd {orvd_times[-1][0]:.2f} s ({orvd_times[-1][1]:.2f} s after its "
                         f"node started), ORV-Rure {rure_times[-1][0]:.2f} s ({rure_times[-1][1]:.2f} s)")

                idle_cpu(args, net, work, display)
                relay, pass_ms = block_to_view(args, net, miners, work, display, args.relay_blocks)
        finally:
            net.stop_all()
        wake = subprocess.run([args.wake_bench], capture_output=True, text=True, timeout=1200)
        sys.stdout.write(wake.stdout)
        if wake.returncode != 0:
            print(f"bench_window_wake failed: {wake.stderr.strip()}")

    rows = [("", "orvd node", "ORV-Rure", "ratio", "")]
    for part, what in ((0, "from the program's start"), (1, "from the node's start")):
        om = statistics.median(t[part] for t in orvd_times)
        rm = statistics.median(t[part] for t in rure_times)
        rows.append((f"catch-up of {BLOCKS} blocks, {what}", f"{om:.2f} s", f"{rm:.2f} s", f"{rm / om:.2f}",
                     f"median of {args.rounds}, target <= 1.10"))
    node_ms = statistics.median(r[0] for r in relay)
    embedded_ms = statistics.median(r[1] for r in relay)
    window_ms = statistics.median(r[2] for r in relay)
    blocks = f"median of {len(relay)} blocks"
    rows.append(("block to node commit (ORV-Rure: embedded)", ms(node_ms), ms(embedded_ms),
                 f"{embedded_ms / node_ms:.2f}", blocks))
    rows.append(("block to window (orvd node: to commit)", ms(node_ms), ms(window_ms), f"{window_ms / node_ms:.2f}",
                 blocks + f", each after a random pause of 0-{REREAD_S} s"))
    rows.append(("load average (1, 5, 15 min)", "", "", "", f"before {load_before}, after {load()}"))
    table(rows)
    print(f"(block to view: from the mining seed's commit pointer; pointers looked at every {1000 * POLL_S:.0f} ms "
          f"plus a pass, {pass_ms:.2f} ms a pass measured; the window's time is the driver's answer from the first "
          f"frame that draws the height, no polling)")


if __name__ == "__main__":
    main()
