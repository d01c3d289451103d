# Seeds of the torrent benchmark, each held to an upload rate (0: none) that
# holds for peers on the loopback too:
#
#   lt TORRENT SAVE_PATH RATE
#       a python3-libtorrent session on 127.0.0.1
#   transmission TORRENT SAVE_PATH WORK_FOLDER RATE
#       transmission-daemon with a private configuration on 127.0.0.1 (20
#       upload slots)
#
# Each prints "ready" once it seeds and runs until SIGTERM (or an hour: longer
# than any setting of the benchmark runs, so no seed leaves in the middle).
import base64
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request

LIMIT_SECONDS = 3600


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def say(text):
    print(text, flush=True)


def lt_seed(torrent, save_path, rate):
    import libtorrent as lt
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port = free_port()
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:%d" % port, "outgoing_interfaces": "127.0.0.1",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_incoming_utp": False, "enable_outgoing_utp": False, "alert_mask": 0,
        "unchoke_slots_limit": -1, "allow_multiple_connections_per_ip": True,
        "upload_rate_limit": int(rate),
    })
    # Peers on the loopback and other local networks fall into a peer class
    # without limits by default; here every peer is in the global class, so
    # the upload limit holds for the downloaders on 127.0.0.1 too.
    every_peer = lt.ip_filter()
    every_peer.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
    ses.set_peer_class_filter(every_peer)
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save_path
    handle = ses.add_torrent(params)
    deadline = time.time() + LIMIT_SECONDS
    while not handle.status().is_seeding:
        if time.time() > deadline:
            sys.exit("the seed did not find its data")
        time.sleep(0.05)
    say("ready")
    while time.time() < deadline:
        time.sleep(0.5)


def end_with_parent():
    # The daemon ends when this script ends, however it ends.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)


def rpc(port, session, method, arguments):
    body = json.dumps({"method": method, "arguments": arguments}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/transmission/rpc" % port, data=body,
                                     headers={"X-Transmission-Session-Id": session[0]})
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            return json.loads(reply.read())
    except urllib.error.HTTPError as error:
        if error.code == 409:
            session[0] = error.headers.get("X-Transmission-Session-Id", "")
            return rpc(port, session, method, arguments)
        raise


def transmission_seed(torrent, save_path, work, rate):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    config = os.path.join(os.path.abspath(work), "config")
    os.makedirs(config, mode=0o700, exist_ok=True)
    rpc_port, peer_port = free_port(), free_port()
    kib = max(1, int(rate) // 1024)
    settings = {
        "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "blocklist-enabled": False,
        "dht-enabled": False, "download-dir": os.path.abspath(save_path), "encryption": 0,
        "lpd-enabled": False, "message-level": 1, "peer-port": peer_port, "peer-port-random-on-start": False,
        "pex-enabled": False, "port-forwarding-enabled": False, "rpc-authentication-required": False,
        "rpc-bind-address": "127.0.0.1", "rpc-enabled": True, "rpc-host-whitelist-enabled": False,
        "rpc-port": rpc_port, "rpc-whitelist": "127.0.0.1", "rpc-whitelist-enabled": True,
        "start-added-torrents": True, "utp-enabled": False, "watch-dir-enabled": False,
        "speed-limit-up": kib, "speed-limit-up-enabled": int(rate) > 0,
        # As many peers unchoked at once as the downloaders' own default.
        "upload-slots-per-torrent": 20,
    }
    with open(os.path.join(config, "settings.json"), "w") as out:
        json.dump(settings, out)
    daemon = subprocess.Popen(["transmission-daemon", "-f", "-g", config],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=end_with_parent)
    session = [""]
    try:
        deadline = time.time() + LIMIT_SECONDS
        while True:
            try:
                rpc(rpc_port, session, "session-get", {})
                break
            except OSError:
                if time.time() > deadline or daemon.poll() is not None:
                    sys.exit("the daemon did not start")
                time.sleep(0.1)
        with open(torrent, "rb") as f:
            metainfo = base64.b64encode(f.read()).decode()
        rpc(rpc_port, session, "torrent-add", {"metainfo": metainfo, "download-dir": os.path.abspath(save_path)})
        while time.time() < deadline:
            reply = rpc(rpc_port, session, "torrent-get", {"fields": ["percentDone", "status"]})
            torrents = reply.get("arguments", {}).get("torrents", [])
            if torrents and torrents[0]["percentDone"] == 1 and torrents[0]["status"] == 6:
                break
            time.sleep(0.1)
        say("ready")
        while time.time() < deadline and daemon.poll() is None:
            time.sleep(0.2)
    finally:
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(timeout=15)
            except subprocess.TimeoutExpired:
                daemon.kill()


if __name__ == "__main__":
    if sys.argv[1] == "lt":
        lt_seed(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "transmission":
        transmission_seed(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        sys.exit("unknown command")
