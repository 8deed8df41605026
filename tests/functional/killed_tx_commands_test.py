"""Transaction commands SIGKILLed at seeded moments, each followed by what its user would do:
a user who saw a txid on standard error looks it up and runs the command again only when it
is not pending; a user who saw none runs it again. Whatever the moment, a saved transaction
must have shown its txid before the kill, and after mining every action is on the chain
exactly once. The moments are events the test sees (the command started, the txid line on
standard error, the chain's commit, the transaction at a peer), followed by a seeded number
of scheduler yields; no sleeps."""

import hashlib
import json
import os
import re
import subprocess
import threading

from framework import (TempDir, main, regtest_data_dir, run_orvd, run_regtest_fixture,
                       seeded_random)
from main_road import set_section_keys
from send_command_test import FaultingPeer

ROUNDS = 48
SHOWN_TXID = re.compile(r"(?m)^txid: ([0-9a-f]{64})$")
MOMENTS = ("start", "txid line", "commit", "at the peer", "none")


def burn_address(text):
    """An address nobody holds the key of: the payload is a hash of text, not of a key."""
    payload = hashlib.sha256(text.encode()).digest()[:20]
    checksum = hashlib.sha256(hashlib.sha256(b"rorv" + payload).digest()).digest()[:4]
    return "rorv1" + (payload + checksum).hex()


def protocol_sections(owner):
    """Configuration keys that switch on VUK with `owner` as its protocol address (so that it
    holds the supply) and pools, whose creation then costs 1 ORV."""
    return {
        "features": {"pooled_mining_enabled": "true", "vuk_native_coin_enabled": "true"},
        "vuk": {"enabled": "true", "activation_height": "1",
                "conversion_activation_height": "1", "protocol_address": json.dumps(owner)},
        "pools": {"enabled": "true", "activation_height": "1",
                  "protocol_address": json.dumps(burn_address("pools: nobody's key")),
                  "base_create_atoms": "100000000"},
    }


def commands(owner):
    """For each command: its words for a tag, the identifying line it shows beside the txid
    (as a function of the txid and the tag), and the marker text its transaction carries."""
    return {
        "ons-register": (lambda t: ["ons-register", f"{t}.orv"],
                         lambda txid, t: f"name: {t}.orv",
                         lambda t: f"ONS1|{t}.orv|"),
        "send-vuk": (lambda t: ["send-vuk", burn_address(t), "1", "0.00001", "ORV"],
                     None,
                     lambda t: f"VUK1|transfer|{owner}|{burn_address(t)}|"),
        "library-create": (lambda t: ["library-create", t, "kills", "a body"],
                           lambda txid, t: f"post_id: {txid}",
                           lambda t: f"LIB1|post|v1|{owner}|{t.encode().hex()}|"),
        "pool-create": (lambda t: ["pool-create", t],
                        lambda txid, t: f"pool_id: {txid}",
                        lambda t: f"POOLCREATE1|{t.encode().hex()}|"),
    }


class Command:
    """One run of a command, killed at `moment` after `yields` scheduler yields."""

    def __init__(self, orvd, path, env, words, moment, yields, peer, current):
        self.err = []
        self.out = ""
        self.killed_at = None
        self.proc = subprocess.Popen([orvd, "--config", path] + words, cwd=os.path.dirname(path),
                                     env=env, text=True, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.moment, self.yields = moment, yields
        if moment == "at the peer":
            peer.fault = lambda: self.kill("at the peer")
        readers = [threading.Thread(target=self._read_err, daemon=True),
                   threading.Thread(target=self._read_out, daemon=True)]
        for reader in readers:
            reader.start()
        if moment == "start":
            self.kill("start")
        elif moment == "commit":
            before = stat_of(current)
            while self.proc.poll() is None and stat_of(current) == before:
                os.sched_yield()
            self.kill("commit")
        self.code = self.proc.wait(timeout=300)
        for reader in readers:
            reader.join(timeout=300)
        peer.fault = None
        self.err = "".join(self.err)

    def kill(self, what):
        for _ in range(self.yields):
            os.sched_yield()
        if self.proc.poll() is None:
            self.killed_at = what
            self.proc.kill()

    def _read_err(self):
        for line in self.proc.stderr:
            self.err.append(line)
            if self.moment == "txid line" and SHOWN_TXID.match(line):
                self.kill("txid line")

    def _read_out(self):
        self.out = self.proc.stdout.read()


def stat_of(path):
    try:
        st = os.stat(path)
        return st.st_ino, st.st_mtime_ns, st.st_size
    except FileNotFoundError:
        return None


def mempool(orvd, path, env):
    r = run_orvd(orvd, ["--config", path, "mempool"], cwd=os.path.dirname(path), env=env)
    assert r.code == 0, r.err
    return set(re.findall(r"(?m)^[0-9a-f]{64}$", r.out))


def reported_txid(name, out):
    """The txid of the report on standard output: one JSON document, or send-vuk's lines."""
    if name == "send-vuk":
        assert re.fullmatch(r"txid: [0-9a-f]{64}\nasset: VUK\n(.+\n){5}", out), out
        return out[6:70]
    return json.loads(out)["txid"]


def test_a_killed_command_never_hides_a_saved_transaction(args):
    rng = seeded_random()
    with TempDir() as work:
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=True)
        # Enough mature coins that every round's action and retry find one unspent.
        owner, _ = run_regtest_fixture(args.orvd, path, env, 2 * ROUNDS + 120)
        peer = FaultingPeer("submit_tx", None)
        set_section_keys(path, dict(protocol_sections(owner),
                                    p2p={"bootnodes": json.dumps([peer.address])}))
        # The same data directory without peers, for mining between rounds.
        quiet = os.path.join(work, "config", "quiet.toml")
        with open(path, encoding="utf-8") as f, open(quiet, "w", encoding="utf-8") as g:
            g.write(f.read())
        set_section_keys(quiet, {"p2p": {"enabled": "false"}})
        current = os.path.join(data_dir, "chain-v2", "CURRENT.json")
        table = {}  # (command, moment) -> counts
        made = commands(owner)
        names = list(made)
        try:
            for round_ in range(ROUNDS):
                name = names[round_ % len(names)]
                words, shows, _ = made[name]
                tag = f"kt{round_}"
                # Each command's first run goes to its end, so that its report is checked.
                moment = "none" if round_ < len(names) else rng.choice(MOMENTS)
                yields = rng.randrange(0, 5000)
                before = mempool(args.orvd, quiet, env)
                run = Command(args.orvd, path, env, words(tag), moment, yields, peer, current)
                where = (round_, name, moment, yields, run.killed_at, run.code, run.err)
                saved = mempool(args.orvd, quiet, env) - before
                shown = SHOWN_TXID.findall(run.err)
                assert len(saved) <= 1, where
                # The fault this guards against: a transaction saved (and so out, or soon out)
                # while its user never saw its txid.
                assert saved <= set(shown), (where, saved)
                if run.killed_at is None:
                    assert run.code == 0, where
                    txid = reported_txid(name, run.out)
                    assert saved == {txid} and shown[-1] == txid, where
                    if shows:
                        assert shows(txid, tag) + "\n" + f"txid: {txid}\n" in run.err, where
                row = table.setdefault((name, run.killed_at or "not killed"),
                                       {"runs": 0, "saved": 0, "shown": 0, "shown unsaved": 0,
                                        "retried": 0})
                row["runs"] += 1
                row["saved"] += len(saved)
                row["shown"] += bool(shown)
                # The user's retry: only when no txid shown is pending.
                if not (set(shown) & saved):
                    row["shown unsaved"] += bool(shown)
                    row["retried"] += 1
                    again = run_orvd(args.orvd, ["--config", path] + words(tag),
                                     cwd=work, env=env)
                    assert again.code == 0, (where, again.err)
                    assert mempool(args.orvd, quiet, env) - before == \
                        {reported_txid(name, again.out)}, where
                mined = run_orvd(args.orvd, ["--config", quiet, "mine", "1"], cwd=work, env=env,
                                 timeout=300)
                assert mined.code == 0, mined.err
        finally:
            peer.close()
            print(f"{'command':<15} {'killed at':<12} " +
                  " ".join(f"{k:>13}" for k in ("runs", "saved", "shown", "shown unsaved",
                                                "retried")))
            for (name, moment), row in sorted(table.items()):
                print(f"{name:<15} {moment:<12} " + " ".join(f"{v:>13}" for v in row.values()))
            killed = [row for (_, moment), row in table.items() if moment != "not killed"]
            print(f"{sum(r['runs'] for r in killed)} kills: {sum(r['saved'] for r in killed)} "
                  f"left a saved transaction, each with its txid shown before the kill; "
                  f"{sum(r['shown unsaved'] for r in killed)} showed a txid that was not saved; "
                  f"{sum(r['retried'] for r in table.values())} retries")

        # Judged against the chain: every round's action confirmed exactly once.
        exported = os.path.join(work, "chain.json")
        r = run_orvd(args.orvd, ["--config", quiet, "export-chain-json", exported], cwd=work,
                     env=env)
        assert r.code == 0, r.err
        with open(exported, encoding="utf-8") as f:
            chain = json.load(f)
        markers = [bytes(out["script_pubkey"]).decode("utf-8", "replace")
                   for block in chain["blocks"] for tx in block["transactions"]
                   for out in tx["outputs"]]
        for round_ in range(ROUNDS):
            name = names[round_ % len(names)]
            marker = made[name][2](f"kt{round_}")
            found = sum(text.startswith(marker) for text in markers)
            assert found == 1, (round_, name, found)
        print(f"every one of the {ROUNDS} actions confirmed exactly once")
        assert not chain["mempool"], chain["mempool"]


if __name__ == "__main__":
    main([test_a_killed_command_never_hides_a_saved_transaction])
