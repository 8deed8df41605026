"""init, validate and the wallet commands on a fresh regtest data directory, as a user types
them."""

import json
import os
import re
import subprocess

from framework import TempDir, copy_config, main, run_orvd


def regtest(args, work):
    data_dir = os.path.join(work, "data")
    path = copy_config(args.source_dir, work, edit=lambda t: re.sub(
        r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', t))
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"))
    env.pop("ORV_ALLOW_PLAINTEXT_WALLET", None)
    return path, data_dir, env


def orvd(args, path, env, *words):
    return run_orvd(args.orvd, ["--config", path] + list(words), cwd=os.path.dirname(path),
                    env=env)


def test_init_twice_then_validate(args):
    with TempDir() as work:
        path, data_dir, env = regtest(args, work)
        first = orvd(args, path, env, "init")
        assert first.code == 0, first.err
        lines = first.out.splitlines()
        assert lines[0] == "initialized regtest", first.out
        assert lines[1] == "height: 0", first.out
        assert re.fullmatch(r"bestblockhash: [0-9a-f]{64}", lines[2]), first.out
        assert lines[3] == "wallet_keys: 0", first.out
        assert len(lines) == 5, first.out
        assert os.path.exists(os.path.join(data_dir, "chain-v2", "CURRENT.json"))
        assert os.path.exists(os.path.join(data_dir, "wallet.json"))
        second = orvd(args, path, env, "init")
        assert second.code == 0 and second.out == first.out, (first.out, second.out, second.err)
        v = orvd(args, path, env, "validate")
        assert v.code == 0, v.err
        assert v.out == f"OK height=0 {lines[2].replace(': ', '=')}\n", v.out


def test_wallet_commands(args):
    with TempDir() as work:
        path, data_dir, env = regtest(args, work)
        r = orvd(args, path, env, "wallet-address")
        assert r.code == 0 and r.out == "wallet empty; run wallet-new\n", (r.out, r.err)
        r = orvd(args, path, env, "wallet-list")
        assert r.code == 0 and r.out == "wallet empty; run wallet-new\n", (r.out, r.err)

        new = orvd(args, path, env, "wallet-new")
        assert new.code == 0, new.err
        m = re.fullmatch(r"address: (rorv1[0-9a-f]{48})\npublic_key: ([0-9a-f]{66})\n", new.out)
        assert m, new.out
        address = m.group(1)
        second = orvd(args, path, env, "wallet-new")
        assert second.code == 0, second.err

        r = orvd(args, path, env, "wallet-address")
        assert r.out == address + "\n", r.out
        listing = orvd(args, path, env, "wallet-list").out.splitlines()
        assert listing[0] == f"* {address} label=default created_height=0", listing
        assert listing[1].startswith("  rorv1") and listing[1].endswith(
            " label=default created_height=0"), listing

        with open(os.path.join(data_dir, "wallet.json"), encoding="utf-8") as f:
            stored = json.load(f)
        assert oct(os.stat(os.path.join(data_dir, "wallet.json")).st_mode & 0o777) == "0o600"
        for key in stored["keys"]:
            assert not re.fullmatch(r"\s*[0-9a-fA-F]{64}\s*", key["secret_key_hex"]), \
                "a secret reached the disk in plain form"


def test_concurrent_wallet_new_keeps_every_key(args):
    with TempDir() as work:
        path, data_dir, env = regtest(args, work)
        assert orvd(args, path, env, "init").code == 0
        shown = []
        for _ in range(3):
            procs = [subprocess.Popen([args.orvd, "--config", path, "wallet-new"],
                                      cwd=os.path.dirname(path), env=env, text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for _ in range(20)]
            for proc in procs:
                out, err = proc.communicate(timeout=120)
                assert proc.returncode == 0, err
                shown.append(re.match(r"address: (\S+)\n", out).group(1))
        listing = orvd(args, path, env, "wallet-list").out.splitlines()
        kept = {line.split()[-3] for line in listing}
        assert len(set(shown)) == 60, shown
        assert kept == set(shown), sorted(set(shown) - kept)


def test_preflight_report(args):
    with TempDir() as work:
        path, _, env = regtest(args, work)
        r = orvd(args, path, env, "preflight")
        # The shipped regtest network keeps ONS and VUK off, so the release gate says no.
        assert r.code == 1, r.err
        assert r.err == "error: preflight failed; fix failed checks before public launch\n", r.err
        report = json.loads(r.out)
        assert list(report) == sorted(report), list(report)
        assert report["network"] == "regtest" and report["height"] == 0
        assert report["bestblockhash"] == report["genesis_hash"]
        rows = {row["name"]: row for row in report["checks"]}
        assert rows["chain_replay_valid"]["ok"] is True
        assert rows["ons_enabled"]["ok"] is False
        for row in report["checks"]:
            assert list(row) == sorted(row), row


def test_storage_stats_and_export(args):
    with TempDir() as work:
        path, data_dir, env = regtest(args, work)
        r = orvd(args, path, env, "storage-stats")
        assert r.code == 1 and "CURRENT.json" in r.err, r.err  # no engine before init
        assert orvd(args, path, env, "init").code == 0
        r = orvd(args, path, env, "storage-stats")
        assert r.code == 0, r.err
        stats = json.loads(r.out)
        assert list(stats)[:6] == ["ok", "storage_engine", "network", "data_dir",
                                   "fast_storage_dir", "generation"], list(stats)
        assert list(stats)[-1] == "max_commit_millis"
        assert stats["storage_engine"] == "ORV-ZAD-1" and stats["height"] == 0
        assert stats["journal_bytes"] > 0 and stats["mempool_tx_count"] == 0

        out = os.path.join(work, "export.json")
        r = orvd(args, path, env, "export-chain-json", out)
        assert r.code == 0, r.err
        report = json.loads(r.out)
        assert list(report) == sorted(report)
        assert report["source"] == "zad" and report["output"] == out
        assert report["tip_hash"] == stats["tip_hash"]
        with open(out, encoding="utf-8") as f:
            exported = json.load(f)
        assert os.path.getsize(out) == report["bytes"]
        assert exported["network"] == "regtest" and len(exported["blocks"]) == 1

        r = orvd(args, path, env, "export-chain-json")
        assert r.code == 0, r.err
        assert json.loads(r.out)["output"] == os.path.join(data_dir, "chain-export.json")


def test_export_refuses_targets_it_would_destroy(args):
    with TempDir() as work:
        path, data_dir, env = regtest(args, work)
        assert orvd(args, path, env, "init").code == 0
        assert orvd(args, path, env, "wallet-new").code == 0
        folder = os.path.join(work, "folder")
        os.mkdir(folder)
        fifo = os.path.join(work, "fifo")
        os.mkfifo(fifo)
        link = os.path.join(work, "link.json")
        os.symlink(os.path.join(data_dir, "wallet.json"), link)
        engine = os.path.join(data_dir, "chain-v2")
        cases = [  # (target, what the error says)
            (os.path.join(data_dir, "wallet.json"), "the node keeps its wallet.json file there"),
            (link, "the node keeps its wallet.json file there"),
            (os.path.join(data_dir, "wallet.json.lock"), "its wallet.json.lock file"),
            (os.path.join(data_dir, "peers.json"), "its peers.json file"),
            (os.path.join(data_dir, "chain-status.json"), "its chain-status.json file"),
            (os.path.join(engine, "CURRENT.json"), "outside chain-v2"),
            (os.path.join(engine, "new.json"), "outside chain-v2"),
            (folder, "it exists and is not a regular file"),
            (fifo, "it exists and is not a regular file"),
        ]

        def snapshot():
            found = {}
            for root, dirs, files in os.walk(work):
                for name in dirs + files:
                    full = os.path.join(root, name)
                    if os.path.isfile(full) and not os.path.islink(full):
                        with open(full, "rb") as f:
                            found[full] = f.read()
                    else:
                        found[full] = os.lstat(full).st_mode
            return found

        before = snapshot()
        for target, why in cases:
            r = orvd(args, path, env, "export-chain-json", target)
            assert r.code == 1 and r.out == "", (target, r.out, r.err)
            assert r.err.startswith(f"error: refusing to export the chain to {target}: "), r.err
            assert why in r.err, (target, r.err)
        assert snapshot() == before
        assert orvd(args, path, env, "validate").code == 0

        # An existing regular file of the user's is replaced as before.
        mine = os.path.join(work, "mine.json")
        with open(mine, "w", encoding="utf-8") as f:
            f.write("old")
        r = orvd(args, path, env, "export-chain-json", mine)
        assert r.code == 0, r.err
        with open(mine, encoding="utf-8") as f:
            assert json.load(f)["network"] == "regtest"


def test_errors_users_see(args):
    with TempDir() as work:
        path, _, env = regtest(args, work)
        r = orvd(args, path, env, "wallet-lst")
        assert r.code == 1 and r.err == "error: unknown command wallet-lst\n", r.err
        r = run_orvd(args.orvd, ["--config", os.path.join(work, "none.toml"), "init"], cwd=work)
        assert r.code == 1 and r.out == ""
        assert r.err.startswith(f"error: failed to read {os.path.join(work, 'none.toml')}: "), r.err


if __name__ == "__main__":
    main([test_init_twice_then_validate, test_wallet_commands,
          test_concurrent_wallet_new_keeps_every_key, test_preflight_report,
          test_storage_stats_and_export, test_export_refuses_targets_it_would_destroy,
          test_errors_users_see])
