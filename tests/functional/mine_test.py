"""The mine command on a regtest data directory with P2P off, as an operator runs it."""

import os
import re

from framework import TempDir, copy_config, main, run_orvd

PENDING = ("block_delivery_pending: acknowledged=0 official_acknowledged=0 direct_ack_peers=0 "
           "accepted=0 already_known=0 stale_parent=0 rejected=0 legacy_sent=0 timed_out=0 "
           "attempts=0 official_attempts=0; automatic retry is active")


def regtest_p2p_off(args, work):
    data_dir = os.path.join(work, "data")

    def edit(text):
        text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', text)
        return text.replace("[p2p]\nenabled = true", "[p2p]\nenabled = false")

    path = copy_config(args.source_dir, work, edit=edit)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"))
    return path, env


def orvd(args, path, env, *words):
    return run_orvd(args.orvd, ["--config", path] + list(words), cwd=os.path.dirname(path),
                    env=env, timeout=120)


def test_mine_three_blocks(args):
    with TempDir() as work:
        path, env = regtest_p2p_off(args, work)
        r = orvd(args, path, env, "mine", "3")
        assert r.code == 0, r.err
        lines = r.out.splitlines()
        assert len(lines) == 7, r.out
        m = re.fullmatch(r"created miner address: (rorv1[0-9a-f]{48})", lines[0])
        assert m, r.out
        hashes = []
        for i in range(3):
            assert lines[1 + 2 * i] == PENDING, r.out
            mined = re.fullmatch(r"mined height=(\d+) hash=([0-9a-f]{64})", lines[2 + 2 * i])
            assert mined and int(mined.group(1)) == i + 1, r.out
            hashes.append(mined.group(2))
        assert len(set(hashes)) == 3, hashes
        assert orvd(args, path, env, "wallet-address").out == m.group(1) + "\n"

        v = orvd(args, path, env, "validate")
        assert v.code == 0 and v.out == f"OK height=3 bestblockhash={hashes[2]}\n", (v.out, v.err)

        # No arguments: one more block to the same key, no new key.
        r = orvd(args, path, env, "mine")
        assert r.code == 0, r.err
        assert r.out.splitlines()[0] == PENDING, r.out
        assert re.fullmatch(r"mined height=4 hash=[0-9a-f]{64}", r.out.splitlines()[1]), r.out


def test_mine_refuses_bad_arguments(args):
    with TempDir() as work:
        path, env = regtest_p2p_off(args, work)
        for words, text in [(["mine", "x"], "error: invalid digit found in string\n"),
                            (["mine", "4294967296"], "error: number too large to fit in target type\n"),
                            (["mine", "1", "orv1" + "0" * 48], None)]:
            r = orvd(args, path, env, *words)
            assert r.code == 1 and r.out == "", (words, r.out, r.err)
            if text:
                assert r.err == text, (words, r.err)
        v = orvd(args, path, env, "validate")
        assert v.code == 0 and v.out.startswith("OK height=0 "), v.out


if __name__ == "__main__":
    main([test_mine_three_blocks, test_mine_refuses_bad_arguments])
