"""`orvd sync` as an operator runs it: the printed report and its member order, a network the
coordinator leaves alone, and a testnet pass that reaches only the seed it was pointed at."""

import json
import os
import re
import socket
import threading

from framework import (TempDir, copy_config, main, regtest_data_dir, run_orvd,
                       run_regtest_fixture)

MEMBERS = ["peers_contacted", "peer_errors", "best_peer_height", "chains_adopted",
           "blocks_connected", "txs_accepted", "height", "tip_hash", "writer_acquired",
           "writer_busy", "progressed", "fresh_at_tip", "canonical_tip_proven", "terminal",
           "sync_reason", "before_height", "before_tip_hash", "best_peer_tip_hash"]


def report_of(run):
    assert run.code == 0, run.err
    assert run.out.endswith("}\n"), run.out
    pairs = json.loads(run.out, object_pairs_hook=lambda items: items)
    assert [k for k, _ in pairs] == MEMBERS, [k for k, _ in pairs]
    return dict(pairs)


class CountingListener:
    """A loopback TCP listener that counts connections and closes each one at once."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=10)
        self.sock.close()


def testnet_config(args, work):
    data_dir = os.path.join(work, "data")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()

    def edit(text):
        text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', text)
        return re.sub(r'(?m)^bind = "0\.0\.0\.0:18444"$', f'bind = "127.0.0.1:{port}"', text)

    return copy_config(args.source_dir, work, name="testnet.toml", edit=edit)


def test_regtest_sync_leaves_the_chain_alone_and_prints_every_member(args):
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=True)
        run_regtest_fixture(args.orvd, path, env, 3)
        r = run_orvd(args.orvd, ["--config", path, "sync", "ignored-extra"],
                     cwd=os.path.dirname(path), env=env, timeout=120)
        report = report_of(r)
        assert report["terminal"] == "completed", report
        assert report["height"] == 3 and len(report["tip_hash"]) == 64, report
        assert report["writer_acquired"] is False and report["peers_contacted"] == 0, report


def test_testnet_sync_reaches_only_the_seed_it_was_pointed_at(args):
    with TempDir() as work, CountingListener() as seed:
        path = testnet_config(args, work)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"),
                   ORV_OFFICIAL_SEEDS=f"127.0.0.1:{seed.port}")
        r = run_orvd(args.orvd, ["--config", path, "sync"], cwd=work, env=env, timeout=600)
        report = report_of(r)
        assert seed.connections >= 1, "the configured seed was never probed"
        assert report["writer_acquired"] is True and report["writer_busy"] is False, report
        assert report["sync_reason"] == "manual", report
        assert report["terminal"] == "no-progress", report
        assert report["height"] == 0 and report["before_tip_hash"] == report["tip_hash"], report


if __name__ == "__main__":
    main([test_regtest_sync_leaves_the_chain_alone_and_prints_every_member,
          test_testnet_sync_reaches_only_the_seed_it_was_pointed_at])
