"""Pools, a name and the Library from ORV-Rure's own windows, driven through its real window by
orv-rure-driver beside orvd on one regtest data directory with pooled mining live from block 1:
a pool is created, renamed, its commission lowered, its capacity topped up and joined; a name is
registered; a Library post is published, commented on, voted on, edited and deleted. Each action
goes Pending in its window, is mined by orvd, goes Confirmed, and then equals what orvd's
listing commands show. Screenshots of every window in its main states are kept under the build
directory."""

import json
import re

from desktop_send_test import Orvd as SendOrvd, wallet_ready
from desktop_snapshot_test import wait_for
from desktop_window_test import artefact_dir, gui_env, virtual_display, write_set_up_settings
from framework import TempDir, main, regtest_data_dir, run_orvd, run_regtest_fixture
from main_road import set_section_keys
from protocol_road import POOLS_ADDRESS
from rure_driver import RureDriver

POOLS, CREATE, MANAGE, ONS, LIBRARY = "Pools", "Create pool", "Manage pool", "Register ONS name", "Library"


class Orvd(SendOrvd):
    def json(self, *argv):
        return json.loads(self.ok(*argv))


def labels(d, panel):
    return [w["label"] for w in d.widgets(panel)]


def shown_txid(d, panel):
    found = [x for x in labels(d, panel) if re.fullmatch(r"[0-9a-f]{64}", x)]
    assert len(found) == 1, found
    return found[0]


def pending_mined_confirmed(d, orvd, miner, panel, pending, confirmed, shots, name, txid=None):
    """The action in flight: Pending in its window with the txid orvd's mempool holds, mined
    by orvd, then Confirmed. Returns the txid."""
    d.wait(pending, panel=panel)
    d.screenshot(shots / f"protocols-{name}-pending.png")
    if txid is None:
        txid = shown_txid(d, panel)
    assert txid in orvd.mempool_txids(), (txid, labels(d, panel))
    orvd.ok("mine", "1", miner)
    d.wait(confirmed, panel=panel)
    d.screenshot(shots / f"protocols-{name}-confirmed.png")
    assert txid not in orvd.mempool_txids()
    return txid


def pool_of(orvd, pool_id):
    pools = orvd.json("pool-list")["pools"]
    found = [p for p in pools if p["pool_id"] == pool_id]
    assert len(found) == 1, pools
    return found[0]


def wait_listed(d, panel, text):
    return wait_for(f"{text!r} in {panel}", lambda: text in labels(d, panel))


def test_pools_names_and_library_from_their_windows(args):
    shots = artefact_dir(args)
    with TempDir() as work:
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=False)
        set_section_keys(path, {
            "features": {"pooled_mining_enabled": "true"},
            "pools": {"enabled": "true", "activation_height": "1",
                      "protocol_address": json.dumps(POOLS_ADDRESS), "base_create_atoms": "100000000"},
        })
        address, other = run_regtest_fixture(args.orvd, path, env, 140)[:2]
        orvd = Orvd(args, path, env, work)
        home = env["XDG_CONFIG_HOME"]  # the same per-user seal key as orvd's
        write_set_up_settings(home, path)
        with virtual_display() as display:
            with RureDriver(args, cwd=work, env=gui_env(display, home)) as d:
                wallet_ready(d)

                # Create a pool.
                d.click("Browse / Create / Manage pools")
                d.wait("Browse / Join pools", panel=POOLS)
                d.wait("No pools match the current filters yet.", panel=POOLS)
                d.screenshot(shots / "protocols-pools-empty.png")
                d.click("Create pool", panel=POOLS, kind="button")
                d.wait("Create deterministic non-custodial pool", panel=CREATE)
                d.type("create-pool-name", "Road Pool", panel=CREATE)
                # Above the configured maximum: the builder's refusal, in the row and on the status bar.
                d.type("create-pool-commission", "2001", panel=CREATE)
                d.click("Create pool", panel=CREATE, kind="button")
                d.wait("Pool action failed", panel=CREATE)
                assert not orvd.mempool_txids()
                d.screenshot(shots / "protocols-create-failed.png")
                d.click("Reset pool action", panel=CREATE)
                d.type("create-pool-commission", "500", panel=CREATE)
                d.wait("Create cost: 1 ORV for 8 slots", panel=CREATE)
                d.screenshot(shots / "protocols-create-form.png")
                d.click("Create pool", panel=CREATE, kind="button")
                pool_id = pending_mined_confirmed(d, orvd, address, CREATE, "Pool create pending", "Confirmed",
                                                  shots, "create")
                listed = pool_of(orvd, pool_id)
                assert listed["name"] == "Road Pool" and listed["commission_bps"] == 500, listed
                d.click("New pool action", panel=CREATE)
                d.click("Close", panel=CREATE)

                # The new pool in the list, equal to orvd's listing.
                wait_listed(d, POOLS, "Road Pool")
                assert "5.00%" in labels(d, POOLS)
                d.screenshot(shots / "protocols-pools-listed.png")

                # Manage: rename, lower the commission, top up.
                d.click("...", panel=POOLS)
                d.click("Manage", panel=POOLS)
                d.wait("Manage your pool", panel=MANAGE)
                d.screenshot(shots / "protocols-manage-form.png")
                d.type("New pool name", "Renamed Pool", panel=MANAGE)
                d.click("Submit rename", panel=MANAGE)
                pending_mined_confirmed(d, orvd, address, MANAGE, "Pool rename pending", "Confirmed", shots, "rename")
                d.click("New pool action", panel=MANAGE)
                d.type("New commission bps", "600", panel=MANAGE)
                assert not d.find("Decrease commission", panel=MANAGE, kind="button")["enabled"]
                d.type("New commission bps", "250", panel=MANAGE)
                d.click("Decrease commission", panel=MANAGE, kind="button")
                pending_mined_confirmed(d, orvd, address, MANAGE, "Pool commission decrease pending", "Confirmed",
                                        shots, "commission")
                d.click("New pool action", panel=MANAGE)
                d.wait("Top-up cost: 10 ORV for +8 slots", panel=MANAGE)
                d.click("Pay capacity top-up", panel=MANAGE)
                pending_mined_confirmed(d, orvd, address, MANAGE, "Pool capacity top-up pending", "Confirmed",
                                        shots, "top-up")
                listed = pool_of(orvd, pool_id)
                assert (listed["name"], listed["commission_bps"], listed["capacity_slots"]) == \
                    ("Renamed Pool", 250, 16), listed
                d.click("New pool action", panel=MANAGE)
                wait_listed(d, MANAGE, "Current: commission 2.50% | capacity 16 | active 0 | open 16")
                d.click("Close", panel=MANAGE)

                # Join it with a share.
                wait_listed(d, POOLS, "Renamed Pool")
                d.click("...", panel=POOLS)
                d.click("Join", panel=POOLS)
                pending_mined_confirmed(d, orvd, address, POOLS, "Pool join pending", "Confirmed", shots, "join")
                joined = orvd.json("pool-info", pool_id)
                assert [s["address"] for s in joined["scores"]] == [address], joined
                wait_listed(d, POOLS, "1 / 16")
                d.screenshot(shots / "protocols-pools-joined.png")
                d.click("Close", panel=POOLS)

                # Register a name.
                d.click("ONS", panel="Address balances")
                d.click("Register .orv", panel="Address balances")
                d.wait("Permanent .orv registration", panel=ONS)
                d.type("ons-name", "roadname", panel=ONS)
                d.type("ons-target", other, panel=ONS)
                d.click("Calculate cost", panel=ONS)
                price = orvd.json("ons-price", "roadname")
                assert f"{price['price_orv']} ORV" in labels(d, ONS), (price, labels(d, ONS))
                d.screenshot(shots / "protocols-ons-form.png")
                d.click("Register", panel=ONS, kind="button")
                pending_mined_confirmed(d, orvd, address, ONS, "Pending confirmation", "Success", shots, "ons")
                resolved = orvd.json("ons-resolve", "roadname.orv")
                assert resolved["found"] and resolved["address"] == other, resolved
                d.click("Close", panel=ONS)
                # The same name again: the window reopens editable and fails with the rule's text.
                d.click("Register .orv", panel="Address balances")
                d.click("Register", panel=ONS, kind="button")
                d.wait("ONS name already registered", panel=ONS)
                d.screenshot(shots / "protocols-ons-failed.png")
                d.click("Retry", panel=ONS)
                d.click("Cancel", panel=ONS)

                # The Library: post, comment, vote, edit, delete.
                d.click("Browse global library")
                d.wait("Public on-chain posts. Delete is a tombstone in the current view; historical chain bytes are "
                       "immutable.", panel=LIBRARY)
                d.screenshot(shots / "protocols-library-empty.png")
                d.click("Create post", panel=LIBRARY, kind="selectable")
                d.type("library-title", "Road notes", panel=LIBRARY)
                d.type("library-category", "news", panel=LIBRARY)
                d.type("library-body", "First body of the road.", panel=LIBRARY)
                d.wait_text("Library protocol fee to miner:")
                d.screenshot(shots / "protocols-library-create.png")
                d.click("Create post", panel=LIBRARY, kind="button", occurrence=1)

                def library_step(name):
                    d.wait_text("Library pending tx")
                    full = list(orvd.mempool_txids())
                    assert len(full) == 1, full
                    # The pending row shows the txid the mempool holds.
                    assert f"{full[0][:10]}...{full[0][-8:]}" in labels(d, LIBRARY), labels(d, LIBRARY)
                    d.screenshot(shots / f"protocols-library-{name}-pending.png")
                    orvd.ok("mine", "1", address)
                    d.wait_text("Library transaction confirmed in block #")
                    d.screenshot(shots / f"protocols-library-{name}-confirmed.png")
                    return full[0]

                post_id = library_step("post")
                read = orvd.json("library-read", post_id)
                assert read["post"]["title"] == "Road notes", read
                d.click("Browse global library", panel=LIBRARY, kind="selectable")
                wait_listed(d, LIBRARY, "Road notes")
                d.screenshot(shots / "protocols-library-browse.png")
                d.click("Read", panel=LIBRARY, kind="button")
                d.wait("No comments yet.", panel=LIBRARY)
                d.type("library-comment", "A comment from the window.", panel=LIBRARY)
                d.click("Post comment", panel=LIBRARY)
                library_step("comment")
                wait_listed(d, LIBRARY, "A comment from the window.")
                d.click("Upvote", panel=LIBRARY)
                library_step("vote")
                wait_listed(d, LIBRARY, "Votes +1 / -0")
                d.click("Edit", panel=LIBRARY)
                d.wait("Save edit", panel=LIBRARY)
                d.type("library-title", "Road notes, edited", panel=LIBRARY)
                d.click("Save edit", panel=LIBRARY)
                library_step("edit")
                read = orvd.json("library-read", post_id)
                post = read["post"]
                assert post["title"] == "Road notes, edited" and post["upvotes"] == 1, read
                assert [c["body"] for c in read["comments"]] == ["A comment from the window."], read
                d.click("Read", panel=LIBRARY, kind="selectable")
                wait_listed(d, LIBRARY, "Road notes, edited")
                d.screenshot(shots / "protocols-library-read.png")
                d.click("Delete", panel=LIBRARY)
                library_step("delete")
                gone = run_orvd(args.orvd, ["--config", path, "library-read", post_id], cwd=work, env=env)
                assert gone.code == 1 and "post not found" in gone.err, (gone.out, gone.err)
                d.click("Read", panel=LIBRARY, kind="selectable")
                wait_listed(d, LIBRARY, "No Library posts yet.")
                d.screenshot(shots / "protocols-library-deleted.png")


if __name__ == "__main__":
    main([test_pools_names_and_library_from_their_windows])
