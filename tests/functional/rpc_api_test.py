"""orvd rpc-api on a regtest data directory with a few mined blocks, driven with http.client
as an RPC client would: the token, the method and mode checks, and admission control."""

import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time

from framework import TempDir, copy_config, main, run_orvd

TOKEN = "functional-rpc-token-0123456789abcdef"
START_DEADLINE = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepared(args, work, blocks=3, rpc_edits=None, enabled=True):
    """A regtest config with RPC on, an owner-only token file and `blocks` mined blocks."""
    data_dir = os.path.join(work, "data")
    token_file = os.path.join(work, "rpc-token")
    with open(token_file, "w", encoding="utf-8") as f:
        f.write(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    settings = dict(enabled="true" if enabled else "false", auth_token_file=f'"{token_file}"')
    settings.update(rpc_edits or {})

    def edit(text):
        text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', text)
        head, rpc, tail = re.match(r"(?s)(.*?\[rpc\]\n)(.*?)(\n\[.*)", text).groups()
        for key, value in settings.items():
            rpc = re.sub(rf"(?m)^{key} = .*$", f"{key} = {value}", rpc)
        return head + rpc + tail

    path = copy_config(args.source_dir, work, edit=edit)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"))
    fixture = os.path.join(os.path.dirname(os.path.abspath(args.orvd)), "orv-regtest-fixture")
    made = subprocess.run([fixture, path, str(blocks)], capture_output=True, text=True, env=env,
                          cwd=work, timeout=120)
    assert made.returncode == 0, made.stderr
    return path, env


class RpcServer:
    """`orvd rpc-api` on a free loopback port, ready once it printed its listening line."""

    def __init__(self, args, path, env):
        self.port = free_port()
        bind = f"127.0.0.1:{self.port}"
        self.proc = subprocess.Popen([args.orvd, "--config", path, "rpc-api", bind],
                                     cwd=os.path.dirname(path), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        lines = []
        ready = threading.Event()

        def read_stdout():
            for line in self.proc.stdout:
                lines.append(line)
                if len(lines) == 2:
                    ready.set()
            ready.set()

        threading.Thread(target=read_stdout, daemon=True).start()
        assert ready.wait(START_DEADLINE), "rpc-api did not start"
        assert lines == [f"ORV HF130 standalone read-only RPC listening on http://{bind}\n",
                         "State-changing endpoints require embedded `orvd node` mode.\n"], (
            lines, self.proc.stderr.read() if self.proc.poll() is not None else "")

    def request(self, method, target, token=TOKEN, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=START_DEADLINE)
        sent = dict(headers or {})
        if token is not None:
            sent["R-IVI-VIR-Urevi"] = token
        conn.request(method, target, body=body, headers=sent)
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, resp.getheaders(), json.loads(raw)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def test_disabled_rpc_refuses_to_start(args):
    with TempDir() as work:
        path, env = prepared(args, work, enabled=False)
        r = run_orvd(args.orvd, ["--config", path, "rpc-api", "127.0.0.1:0"],
                     cwd=os.path.dirname(path), env=env)
        assert r.code == 1, r.code
        assert r.out == "", r.out
        assert r.err == ("error: rpc.enabled=false; explicitly enable RPC in the selected "
                         "config\n"), r.err


def test_health_token_and_method_before_mode(args):
    with TempDir() as work:
        path, env = prepared(args, work)
        with RpcServer(args, path, env) as server:
            status, headers, body = server.request("GET", "/rpc/v1/health")
            assert status == 200, (status, body)
            assert body == {"ok": True, "service": "orv-rpc", "version": "1.8.6"}, body
            assert dict(headers)["Cache-Control"] == "no-store", headers

            status, headers, body = server.request("GET", "/rpc/v1/health", token=None)
            assert (status, body) == (401, {"error": "unauthorized"}), (status, body)
            assert dict(headers)["WWW-Authenticate"] == 'Bearer realm="ORV RPC"', headers
            status, _, body = server.request("GET", "/rpc/v1/health", token=TOKEN[:-1])
            assert status == 401, (status, body)

            status, _, body = server.request(
                "GET", "/rpc/v1/health", token=None, headers={"Authorization": "Bearer " + TOKEN})
            assert status == 200, (status, body)

            status, _, body = server.request("GET", "/rpc/v1/tx/submit")
            assert (status, body) == (405, {"error": "method_not_allowed", "expected": "POST"}), (
                status, body)
            status, _, body = server.request("POST", "/rpc/v1/tx/submit", body="{}")
            assert (status, body) == (409, {"error": "embedded_node_required"}), (status, body)


def test_fourth_request_in_a_minute_is_rate_limited(args):
    with TempDir() as work:
        path, env = prepared(args, work, rpc_edits={"max_requests_per_minute": "3"})
        with RpcServer(args, path, env) as server:
            for _ in range(3):
                status, _, body = server.request("GET", "/rpc/v1/health")
                assert status == 200, (status, body)
            status, _, body = server.request("GET", "/rpc/v1/health")
            assert (status, body) == (429, {"error": "rate_limited"}), (status, body)


def test_full_connection_slots_answer_server_busy(args):
    # The configuration allows at least one slot: a client that connects and says nothing
    # holds it for the read time-out, and the next connection finds no slot. The accept loop
    # takes connections in arrival order, so the silent one is admitted first.
    with TempDir() as work:
        path, env = prepared(args, work, rpc_edits={"max_connections": "1",
                                                    "read_timeout_secs": "120"})
        with RpcServer(args, path, env) as server:
            silent = socket.create_connection(("127.0.0.1", server.port), timeout=START_DEADLINE)
            try:
                status, _, body = server.request("GET", "/rpc/v1/health")
                assert (status, body) == (503, {"error": "server_busy"}), (status, body)
            finally:
                silent.close()


if __name__ == "__main__":
    main([test_disabled_rpc_refuses_to_start, test_health_token_and_method_before_mode,
          test_fourth_request_in_a_minute_is_rate_limited,
          test_full_connection_slots_answer_server_busy])
