"""Infusion and melt, which open on the main network alone, at its real heights: a chain of a
configuration named "mainnet" (P2P off, easy proof of work) that `orv-protocol-chain-fixture`
builds to #16773, mostly of empty blocks, opened by `orvd-synthetic-checkpoint` (the daemon but
for the fork-safety checkpoint, which names the chain's own block 10367; the shipped `orvd`
refuses the chain). Preflight reads the VUK reserve from the node's protocol state before the
bootstrap and the infused total after it; `orv-vuk-infusion` flips "active_next_block" between
the tips 16775 and 16776; the melt made at #16776 is quoted at the bootstrap's 2 VUK per ORV
and mined at #16777 by `pool-mine` in the melt compatibility form of the pool template; an
infusion of one step follows. Each transaction is recorded in the outbox under its command's
origin tag, and every figure is checked against the VUK balances and the infusion report."""

import json
import os
import re
import subprocess
import urllib.request

from framework import TempDir, copy_config, free_port, main, output_lines, run_orvd
from main_road import PATIENCE, log, set_section_keys, timed

TIP = 16773
SEED = 7
BOOTSTRAP_HEIGHT = 16777
VUK_UNITS = 10 ** 18
ATOMS = 10 ** 8
BOOTSTRAP_UNITS = 42_000_000 * VUK_UNITS
MAX_ATOMS = 21_000_000 * ATOMS
PER_ATOM = 20_000_000_000  # 2 VUK per ORV
MELT_ATOMS = 100_000  # "0.001" ORV
MINED = re.compile(r"(?m)^(?:pooled )?mined height=(\d+) hash=([0-9a-f]{64})")
NOT_YET = f"error: ORV/VUK infusion activates at block #{BOOTSTRAP_HEIGHT}\n"


def vuk_text(units):
    """format_vuk_amount: whole VUK, then the fraction without trailing zeros."""
    whole, fraction = divmod(units, VUK_UNITS)
    return str(whole) if fraction == 0 else f"{whole}.{fraction:018d}".rstrip("0")


class MainnetDir:
    """A data directory of the synthetic main-network chain and the two daemons that open it."""

    def __init__(self, args, work):
        self.dir = work
        self.data_dir = os.path.join(work, "data")
        bin_dir = os.path.dirname(os.path.abspath(args.orvd))
        self.shipped = os.path.abspath(args.orvd)
        self.synthetic = os.path.join(bin_dir, "orvd-synthetic-checkpoint")
        self.fixture = os.path.join(bin_dir, "orv-protocol-chain-fixture")
        # No official seeds: with P2P off nothing dials, and preflight resolves no name.
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"), ORV_OFFICIAL_SEEDS="")
        self.config = copy_config(args.source_dir, work, name="mainnet.toml")
        # P2P off, and proof of work a test can afford: the network forces only its protocol
        # values.
        set_section_keys(self.config, {
            "node": {"data_dir": json.dumps(self.data_dir)},
            "p2p": {"enabled": "false"},
            "consensus": {"pow_bits": '"0x207fffff"', "genesis_bits": '"0x207fffff"'}})

    def make_chain(self):
        actors = self.run_fixture("actors").split()
        assert len(actors) == 6, actors
        # The fixture's sixth actor holds the VUK supply.
        set_section_keys(self.config, {"vuk": {"protocol_address": json.dumps(actors[-1])}})
        made = json.loads(timed(f"the fixture's mainnet chain to #{TIP}",
                                lambda: self.run_fixture(str(TIP), str(SEED))))
        assert made["height"] == TIP and re.fullmatch(r"[0-9a-f]{64}", made["checkpoint"]), made
        self.env["ORV_TEST_CHECKPOINT_HASH"] = made["checkpoint"]
        return actors, made

    def run_fixture(self, *words):
        made = subprocess.run([self.fixture, self.config, *words], capture_output=True, text=True,
                              env=self.env, cwd=self.dir, timeout=900)
        assert made.returncode == 0, (words, made.stderr)
        return made.stdout

    def orvd(self, *words, binary=None):
        return run_orvd(binary or self.synthetic, ["--config", self.config, *words], cwd=self.dir,
                        timeout=900, env=self.env)

    def ok(self, *words):
        r = self.orvd(*words)
        assert r.code == 0, (words, r.code, r.err)
        return r.out

    def json_of(self, *words):
        return json.loads(self.ok(*words))

    def mine(self, *words):
        out = self.ok(*words)
        return [(int(h), x) for h, x in MINED.findall(out)][-1]

    def vuk_units(self, address):
        out = self.ok("vuk-balance", address)
        match = re.search(r"(?m)^vuk_units: (\d+)$", out)
        assert match, out
        return int(match.group(1))

    def outbox_label(self, txid):
        with open(os.path.join(self.data_dir, "wallet-pending-txs.json"), encoding="utf-8") as f:
            labels = [r["label"] for r in json.load(f)["txs"] if r["txid"] == txid]
        assert len(labels) == 1, (txid, labels)
        return labels[0]

    def preflight(self, height):
        # P2P off and no seeds fail their rows on any directory like this one; every other row
        # must pass, the chain's own among them.
        r = self.orvd("preflight")
        assert r.code == 1 and r.err == \
            "error: preflight failed; fix failed checks before public launch\n", (r.code, r.err)
        report = json.loads(r.out)
        assert report["network"] == "mainnet" and report["height"] == height, report
        rows = {row["name"]: row for row in report["checks"]}
        failed = sorted(name for name, row in rows.items() if not row["ok"])
        assert failed == ["mainnet_dns_seeds_present", "p2p_enabled"], failed
        return rows


def reserve_detail(subject, height, units):
    return (f"{subject} at #{height}: {units} VUK units; required at least {BOOTSTRAP_UNITS} VUK "
            "units for the HF116 bootstrap")


class Explorer:
    def __init__(self, net):
        self.net = net
        self.proc = None

    def __enter__(self):
        for _ in range(5):
            port = free_port()
            bind = f"127.0.0.1:{port}"
            proc = subprocess.Popen([self.net.synthetic, "--config", self.net.config, "explorer-api",
                                     bind], cwd=self.net.dir, env=self.net.env,
                                    stdout=subprocess.PIPE,
                                    stderr=open(os.path.join(self.net.dir, "explorer.txt"), "a"),
                                    text=True)
            first = output_lines(proc.stdout).get(timeout=PATIENCE)
            if first == f"ORV Explorer API listening on http://{bind}":
                self.proc, self.port = proc, port
                return self
            proc.kill()
            proc.wait()
        raise AssertionError("the explorer found no free port")

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(timeout=PATIENCE)

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=PATIENCE) as r:
            return json.loads(r.read())


def test_infusion_and_melt_open_at_the_main_network_heights(args):
    with TempDir() as work:
        net = MainnetDir(args, work)
        actors, made = net.make_chain()
        wallet, holder = actors[0], actors[-1]
        replayed = f"OK height={TIP} bestblockhash={made['tip']}\n"
        assert net.ok("validate") == replayed
        # The shipped daemon holds the network's own checkpoint, which this chain lacks.
        shipped = net.orvd("validate", binary=net.shipped)
        assert shipped.code == 1 and "checkpoint mismatch" in shipped.err, shipped.err

        # Before the bootstrap: the reserve is the holder's VUK in the node's protocol state.
        rows = net.preflight(TIP)
        held = net.vuk_units(holder)
        assert held >= BOOTSTRAP_UNITS, held
        reserve = rows["mainnet_orv_vuk_bootstrap_protocol_reserve"]
        assert (reserve["ok"], reserve["applicable"]) == (True, True), reserve
        assert reserve["detail"] == reserve_detail("protocol VUK reserve", TIP, held), reserve
        assert rows["mainnet_orv_vuk_infusion_activation_not_missed"]["detail"] == \
            f"HF116 activation is {BOOTSTRAP_HEIGHT - TIP} block(s) ahead: current #{TIP} -> " \
            f"activation #{BOOTSTRAP_HEIGHT}"
        assert rows["chain_replay_valid"]["ok"] and rows["mainnet_fork_safety_checkpoint_10367"]["ok"]

        # A pool whose window holds a share, for the pool template below.
        created = net.json_of("pool-create", "melters")
        pool = created["pool_id"]
        assert net.mine("mine", "1", wallet)[0] == TIP + 1
        joined = net.json_of("pool-join", pool)
        assert joined["pool_id"] == pool and joined["miner_address"] == wallet, joined
        assert net.mine("mine", "1", wallet)[0] == TIP + 2

        # Infusion stays shut while the next block is below 16777.
        report = net.json_of("orv-vuk-infusion")
        assert (report["height"], report["active_next_block"]) == (TIP + 2, False), report
        assert (report["activation_height"], report["sale_reserve_lock_height"]) == \
            (BOOTSTRAP_HEIGHT, 16666), report
        for words in (("infuse-vuk-orv", "0.0021"), ("melt-orv-vuk", "0.001")):
            refused = net.orvd(*words)
            assert (refused.code, refused.err) == (1, NOT_YET), (words, refused.err)
        assert net.mine("mine", "1", wallet)[0] == BOOTSTRAP_HEIGHT - 1

        # At #16776 the next block opens the vault: the report flips, the figures stay.
        report = net.json_of("orv-vuk-infusion")
        assert (report["height"], report["active_next_block"]) == (BOOTSTRAP_HEIGHT - 1, True)
        assert (report["bootstrap_vuk"], report["lifetime_infused_vuk_units"],
                report["units_per_orv_atom"], report["true_max_orv_atoms"]) == \
            ("0", "0", "0", MAX_ATOMS), report

        # The melt is quoted at the backing its block will have, and guarded by it.
        wallet_before = net.vuk_units(wallet)
        melt = net.json_of("melt-orv-vuk", "0.001")
        payout = MELT_ATOMS * PER_ATOM
        assert (melt["melt_orv"], melt["expected_vuk"], melt["min_vuk"]) == \
            ("0.001", vuk_text(payout), vuk_text(payout)), melt
        assert (melt["local_mempooltx"], melt["acknowledged_by_peers"], melt["relayed_to_peers"]) \
            == (1, 0, 0), melt
        assert net.outbox_label(melt["txid"]) == "cli-melt-orv-vuk"

        # A pool template holding a melt takes the compatibility form, judged as a solo block.
        mined = net.mine("pool-mine", pool, "1", wallet)
        assert mined[0] == BOOTSTRAP_HEIGHT, mined
        with Explorer(net) as explorer:
            [row] = explorer.get("/api/v1/blocks?limit=1&offset=0")["blocks"]
            block = explorer.get(f"/api/v1/block/{BOOTSTRAP_HEIGHT}")
        assert row["hash"] == block["hash"] == mined[1], (row, block)
        summary = {k: row[k] for k in ("height", "pool_block", "pool_compatibility",
                                       "pool_compatibility_reason", "pool_consensus_marker",
                                       "pool_id")}
        assert summary == {"height": BOOTSTRAP_HEIGHT, "pool_block": True,
                           "pool_compatibility": True, "pool_compatibility_reason": "melt",
                           "pool_consensus_marker": False, "pool_id": pool}, summary
        decoded = [out["orv_vuk_infusion"] for tx in block["transactions"]
                   for out in tx["outputs"] if out.get("orv_vuk_infusion")]
        assert decoded == [{"from": wallet, "kind": "melt_orv_for_vuk", "min_vuk": vuk_text(payout),
                            "min_vuk_units": str(payout), "orv": "0.001",
                            "orv_atoms": MELT_ATOMS}], decoded
        assert net.vuk_units(wallet) == wallet_before + payout

        report = net.json_of("orv-vuk-infusion")
        step = MAX_ATOMS - MELT_ATOMS
        expected = {"height": BOOTSTRAP_HEIGHT, "active_next_block": True,
                    "bootstrap_vuk": "42000000", "lifetime_infused_vuk": "42000000",
                    "active_infused_vuk_units": str(BOOTSTRAP_UNITS - payout),
                    "melted_orv": "0.001", "melted_orv_atoms": MELT_ATOMS,
                    "true_max_orv_atoms": step, "minimum_infuse_step_vuk_units": str(step),
                    "units_per_orv_atom": str(PER_ATOM), "vuk_per_orv": "2 VUK/ORV"}
        assert {k: report[k] for k in expected} == expected, report

        # An infusion must spread over the atoms left; one step of them raises each by a unit.
        refused = net.orvd("infuse-vuk-orv", "0.0021")
        assert refused.code == 1 and refused.err == (
            f"error: VUK->ORV infusion amount must be a multiple of {step} VUK units "
            f"({vuk_text(step)}) so every ORV atom receives an exact increment\n"), refused.err
        wallet_before = net.vuk_units(wallet)
        infused = net.json_of("infuse-vuk-orv", vuk_text(step))
        assert (infused["amount_vuk"], infused["local_mempooltx"]) == (vuk_text(step), 1), infused
        assert net.outbox_label(infused["txid"]) == "cli-infuse-vuk-orv"
        # Spent already while it waits in the mempool, and so once mined.
        assert net.vuk_units(wallet) == wallet_before - step
        assert net.mine("mine", "1", wallet)[0] == BOOTSTRAP_HEIGHT + 1
        assert net.vuk_units(wallet) == wallet_before - step
        report = net.json_of("orv-vuk-infusion")
        lifetime = BOOTSTRAP_UNITS + step
        assert (report["lifetime_infused_vuk_units"], report["units_per_orv_atom"],
                report["active_infused_vuk_units"]) == \
            (str(lifetime), str(PER_ATOM + 1), str((PER_ATOM + 1) * step)), report

        # After the bootstrap preflight reads the infused total the state carries.
        rows = net.preflight(BOOTSTRAP_HEIGHT + 1)
        reserve = rows["mainnet_orv_vuk_bootstrap_protocol_reserve"]
        assert (reserve["ok"], reserve["applicable"]) == (True, True), reserve
        assert reserve["detail"] == reserve_detail("replayed lifetime VUK bootstrap/infusion",
                                                   BOOTSTRAP_HEIGHT + 1, lifetime), reserve
        not_missed = rows["mainnet_orv_vuk_infusion_activation_not_missed"]
        assert not_missed["ok"] and not_missed["detail"] == \
            f"HF116 already active or at activation: current #{BOOTSTRAP_HEIGHT + 1} " \
            f"activation #{BOOTSTRAP_HEIGHT}", not_missed
        log(f"  infusion state at #{BOOTSTRAP_HEIGHT + 1}: {report['vuk_per_orv']}, "
            f"{report['melted_orv']} ORV melted")
        checked = net.orvd("validate")
        assert checked.code == 0 and checked.out.startswith(f"OK height={BOOTSTRAP_HEIGHT + 1} ")


if __name__ == "__main__":
    main([test_infusion_and_melt_open_at_the_main_network_heights])
