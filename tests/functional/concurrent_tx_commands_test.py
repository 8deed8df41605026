"""Transaction commands started twenty at once on one wallet, as a user's scripts do: every
txid a command prints is a distinct transaction that the following blocks confirm, and the chain
then holds what each command asked for. When the wallet's free coins run out, the later commands
fail with the coin selection's text and save nothing; a miner running beside the commands keeps
what they admit."""

import hashlib
import json
import os
import re
import subprocess

from framework import TempDir, main, regtest_data_dir, run_orvd, run_regtest_fixture
from killed_tx_commands_test import burn_address, protocol_sections
from main_road import set_section_keys

AT_ONCE = 20
TXID = re.compile(r"[0-9a-f]{64}")
SHOWN_TXID = re.compile(r"(?m)^txid: ([0-9a-f]{64})$")
INSUFFICIENT = ("error: insufficient spendable balance; wait for pending txs to confirm or lower "
                "the amount\n")
VUK_UNIT = 10 ** 18


def orvd(args, path, env, *words, timeout=300):
    return run_orvd(args.orvd, ["--config", path] + list(words), cwd=os.path.dirname(path),
                    env=env, timeout=timeout)


def ok(args, path, env, *words):
    r = orvd(args, path, env, *words)
    assert r.code == 0, (words, r.err)
    return r.out


def start(args, path, env, words):
    return subprocess.Popen([args.orvd, "--config", path] + list(words),
                            cwd=os.path.dirname(path), env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(procs):
    """(exit code, stdout, stderr) of each process, in the order they were started."""
    done = []
    for proc in procs:
        out, err = proc.communicate(timeout=600)
        done.append((proc.returncode, out, err))
    return done


def compact_size(n):
    if n <= 0xFC:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


def txid_of(tx):
    """The txid of an exported transaction: SHA-256 twice over its canonical bytes."""
    raw = tx["version"].to_bytes(4, "little") + compact_size(len(tx["inputs"]))
    for i in tx["inputs"]:
        spent, script = i["previous_output"], bytes(i["signature_script"])
        raw += bytes.fromhex(spent["txid"]) + spent["vout"].to_bytes(4, "little")
        raw += compact_size(len(script)) + script + i["sequence"].to_bytes(4, "little")
    raw += compact_size(len(tx["outputs"]))
    for o in tx["outputs"]:
        script = bytes(o["script_pubkey"])
        raw += o["value"].to_bytes(8, "little") + compact_size(len(script)) + script
    raw += tx["locktime"].to_bytes(4, "little")
    return hashlib.sha256(hashlib.sha256(raw).digest()).hexdigest()


def exported(args, path, env, work):
    target = os.path.join(work, "export.json")
    ok(args, path, env, "export-chain-json", target)
    with open(target, encoding="utf-8") as f:
        return json.load(f)


def mempool(args, path, env):
    return TXID.findall(ok(args, path, env, "mempool"))


def mine_until_empty(args, path, env):
    for _ in range(10):
        if not mempool(args, path, env):
            return
        ok(args, path, env, "mine", "1")
    raise AssertionError(f"the mempool still holds {mempool(args, path, env)} after 10 blocks")


def mined_txids(chain):
    return [txid_of(tx) for block in chain["blocks"][1:] for tx in block["transactions"]]


def p2pkh(address):
    """The paying script of an address: its 20-byte key hash between the standard opcodes."""
    return [0x76, 0xA9, 0x14] + list(bytes.fromhex(address[5:45])) + [0x88, 0xAC]


def paid_to(chain, address):
    script = p2pkh(address)
    return sum(o["value"] for block in chain["blocks"] for tx in block["transactions"]
               for o in tx["outputs"] if o["script_pubkey"] == script)


def vuk_units(args, path, env, address):
    out = ok(args, path, env, "vuk-balance", address)
    match = re.search(r"(?m)^vuk_units: (\d+)$", out)
    assert match, out
    return int(match.group(1))


def kinds(owner):
    """Each kind: its words for the i-th command of a round tagged t, how its report names the
    txid, and what the chain must then show for the round's tags and txids."""
    def line_txid(out):
        assert re.match(r"txid: [0-9a-f]{64}\n", out), out
        return out[6:70]

    def json_txid(out):
        return json.loads(out)["txid"]

    def paid(args, path, env, chain, t, txids):
        assert paid_to(chain, burn_address(t)) == AT_ONCE * 100_000_000

    def vuk_paid(args, path, env, chain, t, txids):
        assert vuk_units(args, path, env, burn_address(t)) == AT_ONCE * VUK_UNIT

    def posts(args, path, env, chain, t, txids):
        for i, txid in enumerate(txids):
            assert f"{t}-{i}" in ok(args, path, env, "library-read", txid), txid

    def pools(args, path, env, chain, t, txids):
        for txid in txids:
            ok(args, path, env, "pool-info", txid)
        names = ok(args, path, env, "pool-list")
        assert all(f"{t}p{i}" in names for i in range(AT_ONCE)), names

    def names(args, path, env, chain, t, txids):
        for i in range(AT_ONCE):
            assert owner in ok(args, path, env, "ons-resolve", f"{t}n{i}.orv"), (t, i)

    return {
        "send": (lambda t, i: ["send", burn_address(t), "1"], line_txid, paid),
        "send-vuk": (lambda t, i: ["send-vuk", burn_address(t), "1", "0.00001", "ORV"],
                     line_txid, vuk_paid),
        "library-create": (lambda t, i: ["library-create", f"{t}-{i}", "concurrency", "a body"],
                           json_txid, posts),
        "pool-create": (lambda t, i: ["pool-create", f"{t}p{i}"], json_txid, pools),
        "ons-register": (lambda t, i: ["ons-register", f"{t}n{i}.orv"], json_txid, names),
    }


def test_twenty_at_once_each_confirm(args):
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        # Matured coinbases for the first round; every later round also has the change of
        # the round before, confirmed.
        owner, _ = run_regtest_fixture(args.orvd, path, env, 100 + AT_ONCE + 10)
        set_section_keys(path, protocol_sections(owner))
        for round_, (kind, (words, txid_in, holds)) in enumerate(kinds(owner).items()):
            tag = f"r{round_}"
            runs = finish([start(args, path, env, words(tag, i)) for i in range(AT_ONCE)])
            txids = []
            for code, out, err in runs:
                assert code == 0, (kind, err)
                txids.append(txid_in(out))
                # The early copy on standard error names the same transaction.
                assert SHOWN_TXID.findall(err) == [txids[-1]], (kind, err)
            assert len(set(txids)) == AT_ONCE, (kind, txids)
            assert sorted(mempool(args, path, env)) == sorted(txids), kind
            mine_until_empty(args, path, env)
            chain = exported(args, path, env, work)
            mined = mined_txids(chain)
            assert all(mined.count(txid) == 1 for txid in txids), (kind, txids, mined)
            holds(args, path, env, chain, tag, txids)
            print(f"{kind}: {AT_ONCE} at once, {AT_ONCE} distinct txids, all mined")


def test_later_commands_fail_once_the_free_coins_run_out(args):
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        # Five matured coinbases of 5 ORV; each payment needs one whole coin, and its change
        # waits in the mempool, so five payments can be made and no more.
        run_regtest_fixture(args.orvd, path, env, 105)
        recipient = burn_address("run out")
        runs = finish([start(args, path, env, ["send", recipient, "4"]) for _ in range(AT_ONCE)])
        paid = [out[6:70] for code, out, _ in runs if code == 0]
        assert len(paid) == 5 and len(set(paid)) == 5, runs
        for code, out, err in runs:
            if code != 0:
                # Refused before anything was saved: no txid shown anywhere.
                assert (code, out, err) == (1, "", INSUFFICIENT), (code, out, err)
        assert sorted(mempool(args, path, env)) == sorted(paid)
        mine_until_empty(args, path, env)
        chain = exported(args, path, env, work)
        assert all(mined_txids(chain).count(txid) == 1 for txid in paid)
        assert paid_to(chain, recipient) == 5 * 400_000_000


def test_a_miner_beside_the_commands_keeps_what_they_admit(args):
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        run_regtest_fixture(args.orvd, path, env, 100 + AT_ONCE)
        recipient = burn_address("beside a miner")
        miner = start(args, path, env, ["mine", "5"])
        runs = finish([start(args, path, env, ["send", recipient, "1"]) for _ in range(AT_ONCE)])
        code, _, err = finish([miner])[0]
        assert code == 0, err
        txids = []
        for code, out, err in runs:
            assert code == 0, err
            txids.append(out[6:70])
        assert len(set(txids)) == AT_ONCE, txids
        mine_until_empty(args, path, env)
        chain = exported(args, path, env, work)
        mined = mined_txids(chain)
        assert all(mined.count(txid) == 1 for txid in txids), (txids, mined)
        assert paid_to(chain, recipient) == AT_ONCE * 100_000_000


if __name__ == "__main__":
    main([test_twenty_at_once_each_confirm,
          test_later_commands_fail_once_the_free_coins_run_out,
          test_a_miner_beside_the_commands_keeps_what_they_admit])
