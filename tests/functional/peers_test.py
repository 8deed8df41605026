"""`orvd peers` and `orvd peers-raw`: with P2P off an empty report; with P2P on and a real
`orvd node` peer on loopback, the peer is probed and shown, by coin address or "Guest" and
never by network address in "peers", with its address in "peers-raw"."""

import json
import os
import re
import time

from framework import TempDir, copy_config, main, regtest_data_dir, run_orvd
from node_test import PATIENCE, Node, free_port, node_config

PRIVACY = "peer IPs hidden; use peers-raw only for local operator debugging"
RAW_KEYS = ["enabled", "known_peers", "reachable_peers", "direct_reachable_peers",
            "globally_live_peers", "relay_capable", "nat_private", "stale_warning", "peers"]
ENTRY_KEYS = ["addr", "reachable", "global_live", "height", "tip_hash", "user_agent", "error",
              "node_id", "observed_addr", "listen_addr", "role", "miner_address",
              "last_seen_unix", "seen_age_secs"]


def orvd_json(args, path, command):
    ran = run_orvd(args.orvd, ["--config", path, command], cwd=os.path.dirname(path),
                   timeout=PATIENCE)
    assert ran.code == 0, ran.err
    assert ran.out.endswith("}\n"), ran.out
    return ran.out, json.loads(ran.out, object_pairs_hook=lambda pairs: pairs)


def test_p2p_off_prints_empty_reports(args):
    with TempDir() as work:
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=False)
        ran = run_orvd(args.orvd, ["--config", path, "peers"], cwd=work, env=env)
        assert ran.code == 0, ran.err
        assert ran.out == ("{\n"
                           '  "enabled": false,\n'
                           '  "known_peers": 0,\n'
                           '  "peers": [],\n'
                           f'  "privacy": "{PRIVACY}",\n'
                           '  "reachable_peers": 0\n'
                           "}\n"), ran.out
        ran = run_orvd(args.orvd, ["--config", path, "peers-raw"], cwd=work, env=env)
        assert ran.code == 0, ran.err
        raw = json.loads(ran.out, object_pairs_hook=lambda pairs: pairs)
        assert [k for k, _ in raw] == RAW_KEYS, raw
        values = dict(raw)
        assert values["enabled"] is False and values["peers"] == [], values
        assert values["known_peers"] == 0 and values["stale_warning"] == "", values
        # Nothing was probed or recorded.
        assert not os.path.exists(os.path.join(data_dir, "peer-registry.json"))


def peer_reports(args, path, peer_addr):
    """Asks until the peer counts as reachable: each probe may take at most 260 ms, which a
    loaded machine can miss now and then."""
    for _ in range(10):
        raw_text, raw = orvd_json(args, path, "peers-raw")
        entries = [dict(e) for e in dict(raw)["peers"]]
        if any(e["addr"] == peer_addr and e["reachable"] for e in entries):
            shared_text, shared = orvd_json(args, path, "peers")
            return raw_text, raw, entries, shared_text, dict(shared)
    raise AssertionError(f"{peer_addr} never reachable: {raw_text}")


def test_p2p_on_shows_a_running_peer(args):
    with TempDir() as work:
        port_a = free_port()
        path_a, _, addr_a = node_config(args, work, "a", port_a, [])
        a = Node(args, path_a)
        try:
            a.wait_line(rf"^ORV P2P node listening on {re.escape(addr_a)}$")
            a.wait_line(r"^p2p status height=0 ")
            # The asking side only runs the commands: another data directory, the peer as bootnode.
            path_b, _, _ = node_config(args, work, "b", free_port(), [addr_a])
            asked = time.time()
            raw_text, raw, entries, shared_text, shared = peer_reports(args, path_b, addr_a)

            assert [k for k, _ in raw] == RAW_KEYS, raw
            values = dict(raw)
            assert values["enabled"] is True
            assert values["reachable_peers"] >= 1 and values["direct_reachable_peers"] >= 1
            assert values["known_peers"] >= 1
            peer = next(e for e in entries if e["addr"] == addr_a)
            assert list(peer) == ENTRY_KEYS, peer
            assert peer["height"] == 0 and re.fullmatch("[0-9a-f]{64}", peer["tip_hash"]), peer
            assert peer["global_live"] is True and peer["error"] is None, peer
            # Seen during this exchange: however slow the machine, never before it began.
            assert 0 <= peer["seen_age_secs"] <= time.time() - asked + 1, peer
            assert peer["user_agent"], peer
            # The first entry is the reachable one.
            assert entries[0]["reachable"], entries

            assert shared["enabled"] is True and shared["privacy"] == PRIVACY, shared
            assert shared["reachable_peers"] == values["reachable_peers"], shared
            shown = [dict(p) for p in shared["peers"]]
            assert shown[0]["reachable"] is True and shown[0]["public_address"] == "Guest", shown
            assert shown[0]["height"] == 0, shown
            assert all(list(p) == ["height", "last_seen_unix", "public_address", "reachable",
                                   "role", "tip_hash"] for p in shown), shown
            assert "127.0.0.1" not in shared_text, shared_text
            assert addr_a in raw_text
        finally:
            a.stop()


if __name__ == "__main__":
    main([test_p2p_off_prints_empty_reports, test_p2p_on_shows_a_running_peer])
