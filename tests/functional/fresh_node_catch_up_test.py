"""A fresh `orvd node` on testnet settings, its official seeds two loopback orvd nodes that hold
a chain of 2,500 blocks: it reaches their tip and its data directory validates there. Then the
same node is killed with SIGKILL at seeded random moments of its catch-up (the seed is printed;
ORV_TEST_SEED repeats a run): each kill leaves a directory that `orvd validate` accepts at a
height no higher than the tip, and the node restarted on it carries on to the tip."""

import os
import shutil
import signal
import subprocess
import time

from embedded_network import LocalNetwork, storage_height, testnet_config, validate, wait_until
from framework import TempDir, free_port, main, seeded_random

BLOCKS = 2500
KILLS = 6


class FreshNode:
    def __init__(self, args, net, work):
        self.args = args
        self.net = net
        self.folder = os.path.join(work, "fresh")
        self.data_dir = os.path.join(self.folder, "data")
        self.config = testnet_config(args.source_dir, self.folder, self.data_dir, free_port(), net.seeds)
        self.log = os.path.join(work, "fresh.log")
        self.proc = None

    def start(self):
        with open(self.log, "a", encoding="utf-8") as log:
            self.proc = subprocess.Popen([self.args.orvd, "--config", self.config, "node"], cwd=self.folder,
                                         env=self.net.env(self.net.seeds), stdout=log, stderr=subprocess.STDOUT)

    def tail(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return [line.rstrip() for line in f if "curl:" not in line][-15:]

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def validate(self):
        return validate(self.args.orvd, self.config, self.net.env(self.net.seeds))


def test_fresh_node_catches_up_and_every_kill_leaves_a_valid_chain(args):
    rng = seeded_random()
    with TempDir() as work:
        net = LocalNetwork(args, work, BLOCKS)
        try:
            net.start_all()
            tip = net.height("a")
            node = FreshNode(args, net, work)

            node.start()
            try:
                wait_until(f"the fresh node to reach #{BLOCKS}", lambda: storage_height(node.data_dir) == BLOCKS,
                           deadline_s=600, every=0.05)
            finally:
                node.stop()
            assert node.validate() == tip

            for round_number in range(KILLS):
                shutil.rmtree(node.data_dir)
                node.start()
                # The catch-up of this chain is a few seconds on a quiet machine: kills land
                # before, during and after its saves; where one lands changes no check.
                moment = rng.uniform(0.2, 4.0)
                time.sleep(moment)
                assert node.proc.poll() is None, f"orvd node ended by itself: {node.tail()}"
                height_before = storage_height(node.data_dir)
                node.stop(signal.SIGKILL)
                height, tip_hash = node.validate()
                print(f"  kill {round_number + 1} after {moment:.1f} s: valid chain at #{height} "
                      f"(stored #{height_before} just before)")
                assert height <= BLOCKS
                if height == BLOCKS:
                    assert (height, tip_hash) == tip
                    continue
                node.start()
                try:
                    wait_until(f"the restarted node to reach #{BLOCKS} from #{height}",
                               lambda: storage_height(node.data_dir) == BLOCKS, deadline_s=600, every=0.1)
                finally:
                    node.stop()
                assert node.validate() == tip
        finally:
            net.stop_all()


if __name__ == "__main__":
    main([test_fresh_node_catches_up_and_every_kill_leaves_a_valid_chain])
