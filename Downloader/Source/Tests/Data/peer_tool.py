# The outside peers of the peer wire tests. Every one listens on a
# loopback address at a port chosen free, prints "port=N" once it listens
# and "ready" once it serves, and ends by itself after LIMIT_SECONDS (the
# test stops it earlier); every wait is bounded.
#
#   seed TORRENT SAVE_PATH ADDRESS [alter=P,Q,...] [connect=HOST:PORT] [up=KBPS]
#       python3-libtorrent seeds what it finds under SAVE_PATH on ADDRESS,
#       after checking it. With alter, the given pieces are changed on
#       disk once the check is over, so they go out wrong (libtorrent does
#       not check what it uploads). With connect, it connects to that peer
#       whenever it has none (every 0.5 s). With up, its uploads are
#       limited to KBPS kilobytes per second.
#   download TORRENT SAVE_PATH HOST PORT
#       python3-libtorrent connects to HOST:PORT and downloads until it has
#       every piece (checked by libtorrent); prints "complete=1", or
#       "complete=0" when the time is over.
#   transmission-seed TORRENT SAVE_PATH WORK [up=KBPS]
#       a transmission-daemon with its own settings in WORK/config seeds
#       what it finds under SAVE_PATH (after its own check); stopped with
#       this script. With up, its uploads are limited to KBPS kilobytes per
#       second.
#   hostile PORT INFOHASH_HEX PIECES SCENARIO [DATA PIECE_LENGTH]
#       a peer of our own making that connects to 127.0.0.1:PORT and sends
#       what the scenario says; prints what it saw ("closed=1" when the
#       other side closed the connection, "got=ID" for each message
#       received, "local=PORT" its own port). DATA is the torrent's bytes
#       in one file, for the scenarios that answer requests.
import os
import signal
import socket
import struct
import sys
import time

from transmission_support import Daemon, free_port

LIMIT_SECONDS = 120


def say(text):
    print(text, flush=True)


def end_on_term():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


# ---- libtorrent ----------------------------------------------------------------------------

def lt_session(address):
    import libtorrent as lt
    port = free_port(address)
    ses = lt.session({
        "listen_interfaces": "%s:%d" % (address, port),
        "outgoing_interfaces": address,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "alert_mask": 0,
        "unchoke_slots_limit": -1,
        "unchoke_interval": 1,
        "allow_multiple_connections_per_ip": True,
        # A peer that closed the connection is tried again after a second.
        "min_reconnect_time": 1,
    })
    return ses, port


def lt_local_class():
    import libtorrent as lt
    return lt.session.local_peer_class_id


def lt_add(ses, torrent, save_path):
    import libtorrent as lt
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save_path
    return ses.add_torrent(params)


def alter_pieces(torrent, save_path, pieces):
    import libtorrent as lt
    info = lt.torrent_info(torrent)
    files = info.files()
    length = info.piece_length()
    for piece in pieces:
        offset = piece * length + 7
        for f in range(files.num_files()):
            begin = files.file_offset(f)
            if begin <= offset < begin + files.file_size(f):
                path = os.path.join(save_path, files.file_path(f))
                with open(path, "r+b") as out:
                    out.seek(offset - begin)
                    byte = out.read(1)
                    out.seek(offset - begin)
                    out.write(bytes([byte[0] ^ 0x5A]))
                break


def seed(torrent, save_path, address, options):
    end_on_term()
    ses, port = lt_session(address)
    if "up" in options:
        # Peers on the loopback are in the local class, which the session's
        # own limit leaves alone.
        local = ses.get_peer_class(lt_local_class())
        local["upload_limit"] = int(options["up"]) * 1024
        ses.set_peer_class(lt_local_class(), local)
    handle = lt_add(ses, torrent, save_path)
    say("port=%d" % port)
    deadline = time.time() + LIMIT_SECONDS
    while not handle.status().is_seeding:
        if time.time() > deadline:
            sys.exit("the seed did not find its data")
        time.sleep(0.05)
    if "alter" in options:
        alter_pieces(torrent, save_path, [int(p) for p in options["alter"].split(",")])
    say("ready")
    target = None
    if "connect" in options:
        host, _, target_port = options["connect"].rpartition(":")
        target = (host, int(target_port))
    while time.time() < deadline:
        if target is not None and not handle.get_peer_info():
            handle.connect_peer(target)
        time.sleep(0.5)


def download(torrent, save_path, host, port):
    end_on_term()
    ses, _ = lt_session("127.0.0.1")
    handle = lt_add(ses, torrent, save_path)
    deadline = time.time() + LIMIT_SECONDS
    next_connect = 0
    while time.time() < deadline:
        status = handle.status()
        if status.is_seeding:
            say("complete=1")
            return
        if time.time() >= next_connect and not handle.get_peer_info():
            handle.connect_peer((host, int(port)))
            next_connect = time.time() + 0.5
        time.sleep(0.05)
    say("complete=0")


# ---- transmission-daemon -------------------------------------------------------------------

def transmission_seed(torrent, save_path, work, options=None):
    end_on_term()
    extra = {}
    if options and "up" in options:
        extra = {"speed-limit-up": int(options["up"]), "speed-limit-up-enabled": True}
    with Daemon(work, save_path, LIMIT_SECONDS, extra) as daemon:
        daemon.add_torrent(torrent)
        say("port=%d" % daemon.peer_port)
        while time.time() < daemon.deadline:
            reply = daemon.rpc.call("torrent-get", {"fields": ["percentDone", "status"]})
            torrents = reply.get("arguments", {}).get("torrents", [])
            # Status 6: seeding.
            if torrents and torrents[0]["percentDone"] == 1 and torrents[0]["status"] == 6:
                break
            time.sleep(0.1)
        say("ready")
        while time.time() < daemon.deadline and daemon.running():
            time.sleep(0.2)


# ---- a hostile peer ------------------------------------------------------------------------

def message(msg_id, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_id) + payload


def request(index, begin, length):
    return message(6, struct.pack(">III", index, begin, length))


class Peer:
    def __init__(self, port, info_hash):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small receive buffer, so that what we do not read soon backs up.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        self.info_hash = info_hash
        self.buffer = b""
        self.handshake_seen = False
        self.closed = False
        self.messages = []

    def handshake_bytes(self):
        return b"\x13BitTorrent protocol" + b"\0" * 8 + self.info_hash + b"-HOSTILE-0123456789-"

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    # Reads for up to `seconds`, or until `until(messages)` holds.
    def read(self, seconds, until=None):
        end = time.time() + seconds
        while time.time() < end and not self.closed:
            if until is not None and until(self.messages):
                return
            self.sock.settimeout(max(0.01, min(0.1, end - time.time())))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                self.closed = True
                break
            if not data:
                self.closed = True
                break
            self.buffer += data
            self.parse()

    def parse(self):
        if not self.handshake_seen:
            if len(self.buffer) < 68:
                return
            self.handshake_seen = True
            self.buffer = self.buffer[68:]
        while len(self.buffer) >= 4:
            (n,) = struct.unpack(">I", self.buffer[:4])
            if len(self.buffer) < 4 + n:
                break
            body = self.buffer[4:4 + n]
            self.messages.append((-1, b"") if n == 0 else (body[0], body[1:]))
            self.buffer = self.buffer[4 + n:]

    def report(self):
        say("handshake=%d" % (1 if self.handshake_seen else 0))
        say("closed=%d" % (1 if self.closed else 0))
        say("local=%d" % self.sock.getsockname()[1])
        for msg_id, _ in self.messages:
            say("got=%d" % msg_id)


def hostile(port, info_hash_hex, pieces, scenario, data_path=None, piece_length=0):
    pieces = int(pieces)
    peer = Peer(int(port), bytes.fromhex(info_hash_hex))
    handshake = peer.handshake_bytes()
    if scenario == "split-handshake":
        peer.send(handshake[:30])
        peer.read(0.3)
        peer.send(handshake[30:] + message(2))
    else:
        peer.send(handshake)
    peer.read(0.3)
    if scenario == "maximum-length":
        # No piece set: a seed that meets a seed would close at once.
        peer.send(message(5, b"\0" * 131071))
        peer.read(0.3)
        peer.send(struct.pack(">I", 131073) + b"\0" * 16)
    elif scenario == "have-count":
        peer.send(message(4, struct.pack(">I", pieces)))
    elif scenario == "short-bitfield":
        peer.send(message(5, b"\xff" * ((pieces + 7) // 8 - 1)))
    elif scenario == "long-request":
        peer.send(message(2) + request(0, 0, 131072))
        peer.read(0.3)
        peer.send(request(0, 0, 131073))
    elif scenario == "too-many-requests":
        # The other side's upload limit keeps the requests queued: 101 wait,
        # one more closes.
        peer.send(message(2))
        peer.read(0.3)
        # The first is served at once; 101 distinct ones wait after it.
        peer.send(b"".join(request(i % pieces, (i // pieces) * 100, 100) for i in range(102)))
        peer.read(0.5)
        say("before=%d" % (1 if peer.closed else 0))
        peer.send(request(0, 20000, 100))
    elif scenario == "request-while-choked":
        peer.send(message(2) + request(0, 0, 16384))
    elif scenario == "unknown-id":
        peer.send(message(20, b"abc"))
    elif scenario == "piece-length":
        # A seed to the other side: it asks, the answer is one byte short,
        # then one byte long, then right.
        peer.send(message(5, b"\xff" * ((pieces + 7) // 8)) + message(1))
        peer.read(5, lambda messages: any(m == 6 for m, _ in messages))
        asked = [payload for m, payload in peer.messages if m == 6]
        if asked:
            index, begin, length = struct.unpack(">III", asked[0])
            with open(data_path, "rb") as f:
                f.seek(index * int(piece_length) + begin)
                data = f.read(length)
            head = struct.pack(">II", index, begin)
            peer.send(message(7, head + data[:-1]))
            peer.send(message(7, head + data + b"\0"))
            peer.send(message(7, head + data))
            say("asked=%d,%d,%d" % (index, begin, length))
    peer.read(1.0)
    peer.report()


def main():
    command = sys.argv[1]
    if command == "seed":
        options = dict(a.split("=", 1) for a in sys.argv[5:])
        seed(sys.argv[2], sys.argv[3], sys.argv[4], options)
    elif command == "download":
        download(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif command == "transmission-seed":
        options = dict(a.split("=", 1) for a in sys.argv[5:])
        transmission_seed(sys.argv[2], sys.argv[3], sys.argv[4], options)
    elif command == "hostile":
        hostile(*sys.argv[2:])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
