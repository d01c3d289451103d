"""transmission-daemon for the downloader's test tools: a private
configuration on the loopback, its RPC, the torrent added, and the daemon
ended whatever happens. Imported by peer_tool.py and storage_tool.py, which
run from this folder."""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import time


def free_port(address="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


class Rpc:
    def __init__(self, port):
        self.port = port
        self.session_id = ""

    def call(self, method, arguments):
        body = json.dumps({"method": method, "arguments": arguments})
        for _ in range(3):
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            try:
                connection.request("POST", "/transmission/rpc", body,
                                   {"X-Transmission-Session-Id": self.session_id,
                                    "Content-Type": "application/json"})
                response = connection.getresponse()
                data = response.read()
                if response.status == 409:
                    self.session_id = response.getheader("X-Transmission-Session-Id", "")
                    continue
                return json.loads(data)
            finally:
                connection.close()
        raise RuntimeError("no answer from the daemon's RPC")


class Daemon:
    """A transmission-daemon with its configuration in work/config, on
    127.0.0.1 only (no DHT, local discovery, exchange or forwarding),
    downloading into download_dir. Use it in a with statement: leaving it
    ends the daemon (SIGTERM, then SIGKILL after 15 s)."""

    def __init__(self, work, download_dir, limit_seconds, extra_settings=None):
        self.config = os.path.join(os.path.abspath(work), "config")
        os.makedirs(self.config, mode=0o700, exist_ok=True)
        self.download_dir = os.path.abspath(download_dir)
        self.rpc_port = free_port()
        self.peer_port = free_port()
        self.deadline = time.time() + limit_seconds
        settings = {
            "bind-address-ipv4": "127.0.0.1",
            "bind-address-ipv6": "::1",
            "blocklist-enabled": False,
            "dht-enabled": False,
            "download-dir": self.download_dir,
            "encryption": 0,
            "incomplete-dir-enabled": False,
            "lpd-enabled": False,
            "message-level": 1,
            "peer-port": self.peer_port,
            "peer-port-random-on-start": False,
            "pex-enabled": False,
            "port-forwarding-enabled": False,
            "rpc-authentication-required": False,
            "rpc-bind-address": "127.0.0.1",
            "rpc-enabled": True,
            "rpc-host-whitelist-enabled": False,
            "rpc-port": self.rpc_port,
            "rpc-whitelist": "127.0.0.1",
            "rpc-whitelist-enabled": True,
            "start-added-torrents": True,
            "utp-enabled": False,
            "watch-dir-enabled": False,
        }
        settings.update(extra_settings or {})
        with open(os.path.join(self.config, "settings.json"), "w") as out:
            json.dump(settings, out)
        self.process = None
        self.rpc = Rpc(self.rpc_port)

    def __enter__(self):
        self.process = subprocess.Popen(["transmission-daemon", "-f", "-g", self.config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    self.rpc.call("session-get", {})
                    break
                except (OSError, RuntimeError, ValueError):
                    if time.time() > self.deadline or self.process.poll() is not None:
                        raise RuntimeError("the daemon did not start")
                    time.sleep(0.1)
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_):
        self.stop()
        return False

    def running(self):
        return self.process is not None and self.process.poll() is None

    def add_torrent(self, torrent):
        with open(torrent, "rb") as f:
            metainfo = base64.b64encode(f.read()).decode()
        added = self.rpc.call("torrent-add", {"metainfo": metainfo, "download-dir": self.download_dir})
        if added.get("result") != "success":
            raise RuntimeError("torrent-add: %r" % added)

    def stop(self):
        if self.running():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
