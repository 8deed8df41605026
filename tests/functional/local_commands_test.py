"""init, validate and the wallet commands on a fresh regtest data directory, as a user types
them."""

import json
import os
import re
import shutil
import subprocess

from framework import TempDir, copy_config, main, regtest_data_dir, run_orvd, seeded_random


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


# What `orvd init` makes in chain-v2, in order; "started" kills it as soon as it runs.
INIT_EVENTS = ("started", "WRITE.lock", "blocks-", "state-", "CURRENT.json")


def init_killed_at(args, path, env, event, rng):
    """Starts `orvd init` and SIGKILLs it once `event` shows in chain-v2, after a random
    number of further looks; an init that finishes first is not killed."""
    engine_dir = os.path.join(os.path.dirname(os.path.dirname(path)), "data", "chain-v2")
    proc = subprocess.Popen([args.orvd, "--config", path, "init"], cwd=os.path.dirname(path),
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def seen():
        try:
            return any(name.startswith(event) for name in os.listdir(engine_dir))
        except FileNotFoundError:
            return False

    while event != "started" and proc.poll() is None and not seen():
        os.sched_yield()
    for _ in range(rng.randrange(0, 50)):
        os.sched_yield()
    proc.kill()
    proc.wait(timeout=60)


def chain_files(data_dir):
    engine_dir = os.path.join(data_dir, "chain-v2")
    if not os.path.isdir(engine_dir):
        return []
    return sorted(n for n in os.listdir(engine_dir) if n.startswith(("state-", "blocks-")))


def test_init_killed_at_random_moments_starts_again(args):
    rng = seeded_random()
    with TempDir() as work:
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=False)
        for round_ in range(24):
            event = rng.choice(INIT_EVENTS)
            init_killed_at(args, path, env, event, rng)
            again = run_orvd(args.orvd, ["--config", path, "init"], cwd=work, env=env)
            assert again.code == 0, (round_, event, again.err)
            assert again.out.splitlines()[:2] == ["initialized regtest", "height: 0"], again.out
            shutil.rmtree(data_dir)


def test_killed_migration_past_genesis_is_never_hidden(args):
    rng = seeded_random()
    with TempDir() as work:
        source = os.path.join(work, "source")
        path, _, env = regtest_data_dir(args.source_dir, source, p2p=False)
        mined = run_orvd(args.orvd, ["--config", path, "mine", "3"], cwd=source, env=env,
                         timeout=120)
        assert mined.code == 0, mined.err
        legacy = os.path.join(work, "chain.json")
        exported = run_orvd(args.orvd, ["--config", path, "export-chain-json", legacy],
                            cwd=source, env=env)
        assert exported.code == 0, exported.err

        node = os.path.join(work, "node")
        path, data_dir, env = regtest_data_dir(args.source_dir, node, p2p=False)
        refused = 0
        for round_ in range(16):
            os.makedirs(data_dir)
            shutil.copy(legacy, os.path.join(data_dir, "chain.json"))
            event = rng.choice(INIT_EVENTS)
            init_killed_at(args, path, env, event, rng)
            left = chain_files(data_dir)
            pointer = os.path.exists(os.path.join(data_dir, "chain-v2", "CURRENT.json"))
            again = run_orvd(args.orvd, ["--config", path, "init"], cwd=node, env=env)
            if left and not pointer:
                refused += 1
                assert again.code == 1, (round_, event, again.out)
                assert "refusing to start a new chain over them" in again.err, again.err
                assert chain_files(data_dir) == left
            else:
                assert again.code == 0, (round_, event, again.err)
                assert again.out.splitlines()[:2] == ["initialized regtest", "height: 3"], again.out
            shutil.rmtree(data_dir)
        print(f"{refused} of 16 re-inits refused")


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


def test_wallet_new_never_mixes_seal_keys(args):
    with TempDir() as work:
        path, data_dir, env = regtest(args, work)
        key_file = os.path.join(work, "xdg", "orvex-coin", "wallet-seal.key")
        first = orvd(args, path, env, "wallet-new")
        assert first.code == 0, first.err
        assert first.err == (f"created wallet seal key {key_file}; back it up together with the "
                             "wallet: its sealed secrets cannot be opened without it\n"), first.err
        again = orvd(args, path, env, "wallet-new")
        assert again.code == 0 and again.err == "", again.err  # the notice comes once
        with open(os.path.join(data_dir, "wallet.json"), "rb") as f:
            wallet = f.read()
        key_id = json.loads(wallet)["keys"][0]["secret_key_hex"].split("|")[1]

        # The data directory used by another user, or with another HOME.
        other = dict(env, XDG_CONFIG_HOME=os.path.join(work, "other"))
        other_key = os.path.join(work, "other", "orvex-coin", "wallet-seal.key")
        r = orvd(args, path, other, "wallet-new")
        assert r.code == 1 and r.out == "", (r.out, r.err)
        assert r.err.startswith(f"error: wallet secrets are sealed under wallet seal key id "
                                f"{key_id}, which {other_key} is missing; restore"), r.err
        assert not os.path.exists(other_key)
        with open(os.path.join(data_dir, "wallet.json"), "rb") as f:
            assert f.read() == wallet
        assert orvd(args, path, env, "wallet-new").code == 0


def test_wallet_new_on_the_public_networks_needs_no_plaintext_permission(args):
    """Keys are sealed before they reach the file, so the shipped mainnet and testnet
    configurations (plaintext keys off) create them without ORV_ALLOW_PLAINTEXT_WALLET."""
    for name, prefix in (("mainnet", "orv"), ("testnet", "torv")):
        with TempDir() as work:
            data_dir = os.path.join(work, "data")
            path = copy_config(args.source_dir, work, f"{name}.toml", edit=lambda t: re.sub(
                r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', t))
            with open(path, encoding="utf-8") as f:
                assert re.search(r"(?m)^plaintext_keys_allowed = false$", f.read()), name
            env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"))
            env.pop("ORV_ALLOW_PLAINTEXT_WALLET", None)
            key_file = os.path.join(work, "xdg", "orvex-coin", "wallet-seal.key")
            for round_ in range(2):
                r = orvd(args, path, env, "wallet-new")
                assert r.code == 0, (name, r.err)
                assert re.fullmatch(prefix + r"1[0-9a-f]{48}",
                                    r.out.splitlines()[0].removeprefix("address: ")), r.out
                # Only the seal key's notice, once: nothing about plaintext keys.
                notice = (f"created wallet seal key {key_file}; back it up together with the "
                          "wallet: its sealed secrets cannot be opened without it\n")
                assert r.err == (notice if round_ == 0 else ""), (name, r.err)
            with open(os.path.join(data_dir, "wallet.json"), encoding="utf-8") as f:
                keys = json.load(f)["keys"]
            assert len(keys) == 2, keys
            for key in keys:
                assert key["secret_key_hex"].startswith("ORVSEAL1|"), key


def test_preflight_report(args):
    with TempDir() as work:
        path, _, env = regtest(args, work)
        r = orvd(args, path, env, "preflight")
        # The shipped regtest network runs names but keeps VUK off, so the release gate says no.
        assert r.code == 1, r.err
        assert r.err == "error: preflight failed; fix failed checks before public launch\n", r.err
        report = json.loads(r.out)
        assert list(report) == sorted(report), list(report)
        assert report["network"] == "regtest" and report["height"] == 0
        assert report["bestblockhash"] == report["genesis_hash"]
        rows = {row["name"]: row for row in report["checks"]}
        assert rows["chain_replay_valid"]["ok"] is True
        assert rows["ons_enabled"]["ok"] is True
        assert rows["ons_protocol_address_valid"]["ok"] is True
        assert rows["vuk_native_enabled"]["ok"] is False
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
            (os.path.join(data_dir, "chain-update.lock"), "its chain-update.lock file"),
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
        # A result that cannot be written is not a success.
        with open("/dev/full", "w") as full:
            proc = subprocess.run([args.orvd, "--config", path, "wallet-list"], env=env,
                                  cwd=work, stdout=full, stderr=subprocess.PIPE, text=True,
                                  timeout=60)
        assert proc.returncode == 1, proc.stderr
        assert proc.stderr == ("error: failed to write standard output: "
                               "No space left on device\n"), proc.stderr
        r = run_orvd(args.orvd, ["--config", os.path.join(work, "none.toml"), "init"], cwd=work)
        assert r.code == 1 and r.out == ""
        assert r.err.startswith(f"error: failed to read {os.path.join(work, 'none.toml')}: "), r.err


if __name__ == "__main__":
    main([test_init_twice_then_validate, test_init_killed_at_random_moments_starts_again,
          test_killed_migration_past_genesis_is_never_hidden, test_wallet_commands,
          test_concurrent_wallet_new_keeps_every_key, test_wallet_new_never_mixes_seal_keys,
          test_wallet_new_on_the_public_networks_needs_no_plaintext_permission,
          test_preflight_report,
          test_storage_stats_and_export, test_export_refuses_targets_it_would_destroy,
          test_errors_users_see])
