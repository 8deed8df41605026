"""`orvd explorer-api` start-up as an operator sees it: the start lines, the one warning a
bind beyond loopback gets (the API has no token), a bind that fails, and the first answers."""

import json
import os
import socket
import subprocess
import urllib.request

from framework import (TempDir, free_port, main, output_lines, regtest_data_dir,
                       run_orvd, run_regtest_fixture)

PATIENCE = 60
READ_ONLY_LINE = ("Read-only mode: chain-backed routes use the live canonical owner when "
                  "embedded, otherwise the Zori Rorev Avuroz snapshot.")


def start_explorer(args, path, work, env, bind):
    proc = subprocess.Popen([args.orvd, "--config", path, "explorer-api", bind], cwd=work,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = output_lines(proc.stdout)
    got = [lines.get(timeout=PATIENCE) for _ in range(3)]
    assert got == [f"ORV Explorer API listening on http://{bind}", "Network=regtest",
                   READ_ONLY_LINE], got
    return proc


def get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=PATIENCE) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def stop(proc):
    proc.kill()
    proc.wait(timeout=PATIENCE)
    return proc.stderr.read()


def test_start_lines_warning_and_answers(args):
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        run_regtest_fixture(args.orvd, path, env, 2)
        for host, warned in (("127.0.0.1", False), ("0.0.0.0", True)):
            port = free_port()
            proc = start_explorer(args, path, work, env, f"{host}:{port}")
            try:
                assert get(port, "/api/v1/blocks?limit=1")[1]["total"] == 3
                status, body = get(port, "/api/v1/nope")
                assert (status, body) == (400, {"error": "unknown explorer endpoint"}), body
            finally:
                err = stop(proc)
            warnings = [line for line in err.splitlines() if line.startswith("warning: ")]
            assert len(warnings) == (1 if warned else 0), err
            if warned:
                assert f"{host}:{port}" in warnings[0], warnings


def test_blocks_mined_while_it_runs_answer_as_a_fresh_start(args):
    """Blocks another process commits while the explorer serves: the running explorer follows
    them and answers every route as one started afterwards does."""
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        address = run_regtest_fixture(args.orvd, path, env, 2)[0]
        port = free_port()
        proc = start_explorer(args, path, work, env, f"127.0.0.1:{port}")
        fresh = None
        try:
            assert get(port, "/api/v1/blocks?limit=1")[1]["total"] == 3
            for height in (3, 4, 5):
                mined = run_orvd(args.orvd, ["--config", path, "mine"], cwd=os.path.dirname(path),
                                 env=env, timeout=120)
                assert mined.code == 0, mined.err
                status, tip = get(port, f"/api/v1/block/{height}")
                assert status == 200 and tip["height"] == height, tip
                assert get(port, "/api/v1/blocks?limit=1")[1]["total"] == height + 1
            coinbase = tip["transactions"][0]["txid"]
            paths = ["/api/v1/blocks?limit=10", "/api/v1/block/5", "/api/v1/block/3",
                     f"/api/v1/address/{address}", f"/api/v1/tx/{coinbase}", "/api/v1/mempool"]
            followed = [get(port, p) for p in paths]
            fresh_port = free_port()
            fresh = start_explorer(args, path, work, env, f"127.0.0.1:{fresh_port}")
            for p, answer in zip(paths, followed):
                # Two refusals alike would be equal too: each answer must be a found one.
                assert answer[0] == 200, (p, answer)
                assert answer == get(fresh_port, p), p
            assert followed[3][1]["balance_atoms"] > 0, followed[3]
        finally:
            stop(proc)
            if fresh:
                stop(fresh)


def test_bind_failure_is_the_commands_error(args):
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            bind = f"127.0.0.1:{taken.getsockname()[1]}"
            r = run_orvd(args.orvd, ["--config", path, "explorer-api", bind], cwd=work, env=env)
        assert r.code == 1, (r.code, r.out, r.err)
        assert r.err.startswith(f"error: failed to bind explorer API on {bind}: "), r.err
        assert "listening" not in r.out, r.out


if __name__ == "__main__":
    main([test_start_lines_warning_and_answers, test_blocks_mined_while_it_runs_answer_as_a_fresh_start,
          test_bind_failure_is_the_commands_error])
