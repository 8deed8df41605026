"""The transaction guard of `orvd send` on testnet against a fake official download host: a
node at the published tip sends at once, a lagging node is repaired from the official files
before it builds, and a node nobody acknowledges is refused with nothing sent."""

import json
import os
import re
import subprocess

from framework import TempDir, copy_config, free_port, main, run_orvd
from sync_test import fake_curl_env

TXID_LINE = re.compile(r"(?m)^txid: ([0-9a-f]{64})$")


def lagging_sender(args, work, local_blocks, serve=True):
    """A testnet node holding `local_blocks` blocks (genesis counted) of a chain at height 13 whose
    coinbases pay its wallet (maturity 1), and the official files of the whole chain unless
    `serve` is false. Its config path, data directory, environment and the published tip."""
    data_dir = os.path.join(work, "data")
    port = free_port()

    def edit(text):
        text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', text)
        text = re.sub(r'(?m)^bind = "0\.0\.0\.0:18444"$', f'bind = "127.0.0.1:{port}"', text)
        return re.sub(r"(?m)^coinbase_maturity = 100$", "coinbase_maturity = 1", text)

    path = copy_config(args.source_dir, work, name="testnet.toml", edit=edit)
    fake_root = os.path.join(work, "fake")
    env = fake_curl_env(args, work, fake_root)
    fixture = os.path.join(os.path.dirname(os.path.abspath(args.orvd)), "orv-official-fixture")
    made = subprocess.run([fixture, path, str(local_blocks), "13", fake_root, "--wallet"],
                          capture_output=True, text=True, env=env, cwd=work, timeout=300)
    assert made.returncode == 0, made.stderr
    height, tip = made.stdout.split()
    if not serve:
        os.rename(os.path.join(fake_root, "files"), os.path.join(fake_root, "withheld"))
    return path, data_dir, env, fake_root, int(height), tip


def orvd(args, path, env, *words):
    return run_orvd(args.orvd, ["--config", path] + list(words), cwd=os.path.dirname(path),
                    env=env, timeout=600)


def own_address(args, path, env):
    r = orvd(args, path, env, "wallet-address")
    assert r.code == 0, r.err
    return r.out.split()[-1]


def calls_of(fake_root):
    with open(os.path.join(fake_root, "calls.log"), encoding="utf-8") as f:
        return f.read()


def outbox_records(data_dir):
    try:
        with open(os.path.join(data_dir, "wallet-pending-txs.json"), encoding="utf-8") as f:
            return json.load(f)["txs"]
    except FileNotFoundError:
        return []


def send_built_at(args, path, data_dir, env, height):
    """`orvd send` to the wallet itself succeeds, and its one outbox record was built at
    `height`."""
    r = orvd(args, path, env, "send", own_address(args, path, env), "1")
    assert r.code == 0, r.err
    txid = TXID_LINE.search(r.out).group(1)
    [record] = outbox_records(data_dir)
    assert record["txid"] == txid and record["created_height"] == height, record


def test_a_node_at_the_official_tip_sends_without_a_repair(args):
    with TempDir() as work:
        path, data_dir, env, fake_root, height, _ = lagging_sender(args, work, 14)
        send_built_at(args, path, data_dir, env, height)
        calls = calls_of(fake_root)
        assert "/testnet/snapshots/tip.json" in calls, calls
        assert "tail-64.json" not in calls, calls


def test_a_lagging_node_is_repaired_before_it_builds(args):
    with TempDir() as work:
        path, data_dir, env, fake_root, height, tip = lagging_sender(args, work, 4)
        send_built_at(args, path, data_dir, env, height)
        assert "/testnet/snapshots/tail-64.json" in calls_of(fake_root)
        status = orvd(args, path, env, "status-fast")
        assert status.code == 0 and tip in status.out, (status.out, status.err)


def test_a_node_nobody_acknowledges_is_refused_and_sends_nothing(args):
    with TempDir() as work:
        path, data_dir, env, _, _, _ = lagging_sender(args, work, 4, serve=False)
        r = orvd(args, path, env, "send", own_address(args, path, env), "1")
        assert r.code == 1, (r.out, r.err)
        assert r.out == "", r.out
        assert re.search(r"transaction creation paused: local tip #3 [0-9a-f]{64} is not exactly "
                         r"acknowledged by the current official/direct network view\n$", r.err), r.err
        assert outbox_records(data_dir) == []


if __name__ == "__main__":
    main([test_a_node_at_the_official_tip_sends_without_a_repair,
          test_a_lagging_node_is_repaired_before_it_builds,
          test_a_node_nobody_acknowledges_is_refused_and_sends_nothing])
