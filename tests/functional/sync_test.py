"""`orvd sync` as an operator runs it: the printed report and its member order, a network the
coordinator leaves alone, and a testnet pass that reaches only the hosts it was pointed at."""

import json
import os
import re
import shutil
import socket
import subprocess

from framework import (ClosingListener, TempDir, copy_config, main, regtest_data_dir,
                       run_orvd, run_regtest_fixture)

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


def test_testnet_sync_reaches_only_the_hosts_it_was_pointed_at(args):
    with TempDir() as work, ClosingListener() as seed, ClosingListener() as downloads:
        path = testnet_config(args, work)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"),
                   ORV_OFFICIAL_SEEDS=f"127.0.0.1:{seed.port}",
                   ORV_OFFICIAL_DOWNLOAD_HOST=f"127.0.0.1:{downloads.port}")
        r = run_orvd(args.orvd, ["--config", path, "sync"], cwd=work, env=env, timeout=600)
        report = report_of(r)
        assert seed.connections >= 1, "the configured seed was never probed"
        assert downloads.connections >= 1, "the official download host was never asked"
        assert report["writer_acquired"] is True and report["writer_busy"] is False, report
        assert report["sync_reason"] == "manual", report
        assert report["terminal"] == "no-progress", report
        assert report["height"] == 0 and report["before_tip_hash"] == report["tip_hash"], report


def fake_curl_env(args, work, fake_root):
    """PATH with the fake curl first, serving `fake_root`; downloads land in work/tmp."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    curl = os.path.join(bin_dir, "curl")
    shutil.copyfile(os.path.join(args.source_dir, "tests", "sync", "fake_curl.sh"), curl)
    os.chmod(curl, 0o755)
    return dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                TMPDIR=os.path.join(work, "tmp"), FAKE_CURL_ROOT=fake_root,
                ORV_OFFICIAL_DOWNLOAD_HOST="official.test", ORV_OFFICIAL_SEEDS="",
                XDG_CONFIG_HOME=os.path.join(work, "xdg"))


def lagging_node_run(args, work):
    """A testnet node at height 3 and official files of a chain at height 12; its sync report,
    the published tip and the fake curl's calls."""
    path = testnet_config(args, work)
    fake_root = os.path.join(work, "fake")
    env = fake_curl_env(args, work, fake_root)
    fixture = os.path.join(os.path.dirname(os.path.abspath(args.orvd)), "orv-official-fixture")
    made = subprocess.run([fixture, path, "4", "12", fake_root], capture_output=True, text=True,
                          env=env, cwd=work, timeout=300)
    assert made.returncode == 0, made.stderr
    height, tip = made.stdout.split()
    r = run_orvd(args.orvd, ["--config", path, "sync"], cwd=work, env=env, timeout=600)
    with open(os.path.join(fake_root, "calls.log"), encoding="utf-8") as f:
        calls = f.read()
    return report_of(r), int(height), tip, calls


def test_a_lagging_testnet_node_adopts_the_official_tail(args):
    with TempDir() as work:
        report, height, tip, calls = lagging_node_run(args, work)
        assert report["before_height"] == 3, report
        assert report["best_peer_height"] == height, report
        assert report["best_peer_tip_hash"] == tip, report
        assert report["height"] == height and report["tip_hash"] == tip, report
        assert report["chains_adopted"] >= 1 and report["blocks_connected"] >= 9, report
        assert report["progressed"] is True and report["terminal"] == "progress", report
        assert "/testnet/snapshots/tip.json" in calls, calls
        assert "/testnet/snapshots/tail-64.json" in calls, calls
        # The tail went to an owner-only file in the data directory, which is gone again.
        tail_call = next(line for line in calls.splitlines() if line.endswith("/tail-64.json"))
        args_of = tail_call.split("\t")
        output = args_of[args_of.index("--output") + 1]
        assert os.path.dirname(output) == os.path.join(work, "data"), tail_call
        for folder in (os.path.join(work, "data"), os.path.join(work, "tmp")):
            left = [name for name in os.listdir(folder) if name.startswith("orv-")]
            assert not left, (folder, left)


if __name__ == "__main__":
    main([test_regtest_sync_leaves_the_chain_alone_and_prints_every_member,
          test_testnet_sync_reaches_only_the_hosts_it_was_pointed_at,
          test_a_lagging_testnet_node_adopts_the_official_tail])
