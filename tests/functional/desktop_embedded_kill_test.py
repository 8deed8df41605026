"""ORV-Rure killed with SIGKILL while its embedded node catches up: ten times, at seeded random
moments of 1 to 25 s after its start (the seed is printed; ORV_TEST_SEED repeats a run), each
kill leaves a data directory that `orvd validate` accepts, and the program restarted on it
carries on; a round whose catch-up ended before the kill is followed by one from an empty
directory. The last start reaches the chain the network's orvd nodes hold."""

import os
import shutil
import signal
import subprocess
import time

from desktop_window_test import gui_env, rure_path, virtual_display
from embedded_network import LocalNetwork, RureProfile, storage_height, validate, wait_until
from framework import TempDir, main, seeded_random

BLOCKS = 1500
KILLS = 10


def start_rure(args, profile, env, log_path):
    with open(log_path, "w", encoding="utf-8") as log:
        return subprocess.Popen([rure_path(args)], cwd=profile.folder, env=env, stdout=log,
                                stderr=subprocess.STDOUT)


def tail(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip() for line in f if "curl:" not in line][-15:]


def test_every_kill_during_catch_up_leaves_a_valid_chain(args):
    rng = seeded_random()
    with TempDir() as work, TempDir() as home:
        net = LocalNetwork(args, work, BLOCKS)
        try:
            net.start_all()
            tip = net.height("a")
            profile = RureProfile(args, work, home, net)
            with virtual_display() as display:
                env = gui_env(display, home)
                env.update(net.network_vars(net.seeds))
                for round_number in range(KILLS):
                    log = os.path.join(work, f"rure-{round_number}.log")
                    proc = start_rure(args, profile, env, log)
                    moment = rng.uniform(1.0, 25.0)
                    time.sleep(moment)
                    assert proc.poll() is None, (f"ORV-Rure ended by itself in round {round_number} "
                                                 f"(code {proc.returncode}): {tail(log)}")
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                    height = validate(args.orvd, profile.config, net.env(net.seeds))
                    print(f"  kill {round_number + 1} after {moment:.1f} s: valid chain at #{height[0]} "
                          f"(stored #{storage_height(profile.data_dir)})")
                    if height == tip:
                        # Caught up before this kill: the next round starts a catch-up afresh.
                        print("    caught up before the kill; the next round starts from an empty directory")
                        shutil.rmtree(profile.data_dir)
                proc = start_rure(args, profile, env, os.path.join(work, "rure-last.log"))
                try:
                    wait_until(f"the restarted ORV-Rure to reach #{BLOCKS}",
                               lambda: storage_height(profile.data_dir) == BLOCKS, deadline_s=900, every=1)
                finally:
                    proc.send_signal(signal.SIGTERM)
                    try:
                        proc.wait(timeout=120)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
                assert validate(args.orvd, profile.config, net.env(net.seeds)) == tip
        finally:
            net.stop_all()


if __name__ == "__main__":
    main([test_every_kill_during_catch_up_leaves_a_valid_chain])
