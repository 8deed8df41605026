"""A local test network for ORV-Rure's embedded node: two orvd nodes on testnet settings holding
one chain, with the official seeds replaced by these loopback nodes (ORV_OFFICIAL_SEEDS) and the
official download host by a loopback listener that closes every connection
(ORV_OFFICIAL_DOWNLOAD_HOST); and an ORV-Rure profile whose configuration points at them,
written as the setup wizard writes it."""

import json
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

from desktop_window_test import settings_path
from framework import ClosingListener, copy_config, free_port, run_orvd


def testnet_config(source_dir, folder, data_dir, port, bootnodes, name="testnet.toml"):
    """The shipped testnet configuration with its data directory, a loopback P2P bind and the
    given bootnodes; its path."""

    def edit(text):
        text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', text)
        text = re.sub(r'(?m)^bind = "0\.0\.0\.0:18444"$', f'bind = "127.0.0.1:{port}"', text)
        nodes = ", ".join(f'"{b}"' for b in bootnodes)
        return re.sub(r'(?m)^bootnodes = \[\]$', f"bootnodes = [{nodes}]", text)

    path = copy_config(source_dir, folder, name="testnet.toml", edit=edit)
    if name != "testnet.toml":
        target = os.path.join(os.path.dirname(path), name)
        os.replace(path, target)
        path = target
    return path


def validate(orvd, config, env):
    """(height, tip hash) that `orvd validate` finds in the configuration's data directory."""
    r = run_orvd(orvd, ["--config", config, "validate"], cwd=os.path.dirname(config), env=env, timeout=300)
    assert r.code == 0, (r.out, r.err)
    m = re.match(r"OK height=(\d+) bestblockhash=([0-9a-f]{64})$", r.out.strip())
    assert m, r.out
    return int(m.group(1)), m.group(2)


class LocalNetwork:
    """Two orvd nodes, "a" and "b", on one chain of `blocks` blocks, each the other's official
    seed; the addresses that an embedded node is pointed at (`seeds`)."""

    def __init__(self, args, work, blocks):
        self.args = args
        self.work = work
        self.downloads = ClosingListener()
        self.ports = {name: free_port() for name in ("a", "b")}
        self.seeds = [f"127.0.0.1:{self.ports[n]}" for n in ("a", "b")]
        self.configs = {}
        self.procs = {}
        for name in ("a", "b"):
            folder = os.path.join(work, name)
            self.configs[name] = testnet_config(args.source_dir, folder, os.path.join(folder, "data"),
                                                self.ports[name], [])
        made = self._fixture(self.configs["a"], blocks)
        shutil.copytree(os.path.join(work, "a", "data"), os.path.join(work, "b", "data"))
        self.miner_address = made[0]

    def network_vars(self, seeds):
        """The variables that point a process at this network: its official seeds and the
        download host that serves nothing."""
        return {"ORV_OFFICIAL_SEEDS": ",".join(seeds),
                "ORV_OFFICIAL_DOWNLOAD_HOST": f"127.0.0.1:{self.downloads.port}"}

    def env(self, seeds):
        return dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.work, "xdg"), **self.network_vars(seeds))

    def node_env(self, name):
        other = "b" if name == "a" else "a"
        return self.env([f"127.0.0.1:{self.ports[other]}"])

    def _fixture(self, config, blocks):
        fixture = os.path.join(os.path.dirname(os.path.abspath(self.args.orvd)), "orv-regtest-fixture")
        made = subprocess.run([fixture, config, str(blocks)], capture_output=True, text=True,
                              env=self.node_env("a"), cwd=os.path.dirname(config), timeout=600)
        assert made.returncode == 0, made.stderr
        return made.stdout.split()

    def start(self, name):
        config = self.configs[name]
        # Its output goes to a file beside its data, for the reader of a failure.
        log = open(os.path.join(self.work, f"node-{name}.log"), "w", encoding="utf-8")
        proc = subprocess.Popen([self.args.orvd, "--config", config, "node"], cwd=os.path.dirname(config),
                                env=self.node_env(name), stdout=log, stderr=subprocess.STDOUT, text=True)
        log.close()
        self.procs[name] = proc
        wait_until(f"orvd node {name} to listen", lambda: port_open(self.ports[name]))

    def start_all(self):
        for name in ("a", "b"):
            self.start(name)

    def stop_all(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs.values():
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.procs.clear()
        self.downloads.close()

    def height(self, name):
        return validate(self.args.orvd, self.configs[name], self.node_env(name))


def storage_tip(data_dir):
    """(height, tip hash) of the committed chain that "chain-status.json" names (read without
    opening the chain, as any reader of the directory reads it), or None while the file is
    missing or being replaced."""
    try:
        with open(os.path.join(data_dir, "chain-status.json"), encoding="utf-8") as f:
            status = json.load(f)
        return status["height"], status["tip_hash"]
    except (OSError, ValueError, KeyError):
        return None


def storage_height(data_dir):
    """The committed height "chain-status.json" names, or None."""
    tip = storage_tip(data_dir)
    return tip[0] if tip else None


def viewed(dump):
    """The last wallet view ORV-Rure dumped (--snapshot-dump), or {} while there is none."""
    try:
        with open(dump, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(what, check, deadline_s=300, every=0.1):
    """Polls `check` until it gives a value; says what it waited for when it gives up."""
    deadline = time.monotonic() + deadline_s
    last = None
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except (OSError, ValueError, AssertionError) as err:
            last = err
        time.sleep(every)
    raise AssertionError(f"gave up after {deadline_s} s waiting for {what} (last: {last!r})")


class RureProfile:
    """What the setup wizard leaves for a testnet profile: the program's folder with
    "config/orv-core-testnet.toml" (its data directory in the profile, a loopback P2P bind,
    the network's nodes as bootnodes) and a settings file naming it, setup complete. With
    `setup_done` false there is no settings file: the program starts with its wizard."""

    def __init__(self, args, work, home, network, setup_done=True):
        self.folder = os.path.join(work, "rure")
        self.data_dir = os.path.join(self.folder, "data", "testnet")
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.config = testnet_config(args.source_dir, self.folder, self.data_dir, self.port, network.seeds,
                                     name="orv-core-testnet.toml")
        self.env_seeds = network.seeds
        settings = settings_path(home)
        self.settings = settings
        if not setup_done:
            return
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_text(json.dumps({"config_path": "config/orv-core-testnet.toml", "setup_complete": True,
                                        "auto_check_updates": False,
                                        "hf105_auto_restart_default_applied": True,
                                        "start_mining_on_open": False}))
