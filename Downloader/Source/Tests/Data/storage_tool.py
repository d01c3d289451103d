# The outside side of the storage tests, over the libtorrent bindings and a
# transmission-daemon that this script starts and stops itself:
#
#   seed-check TORRENT SAVE_PATH
#       libtorrent checks the files under SAVE_PATH against the torrent and
#       prints "seeding=1" or "seeding=0" and "pieces=" with one 0 or 1 per
#       piece
#   transmission-half TORRENT SEED_PATH WORK
#       a libtorrent session seeds what it finds under SEED_PATH (only some
#       pieces are good there); a transmission-daemon with its own settings
#       in WORK/config downloads into WORK/download until it has every piece
#       the seeder has, and is stopped; prints "seeder=" and "pieces=" (the
#       daemon's own count of what it has) as strings of 0 and 1
#
# Everything listens on 127.0.0.1 at ports chosen free; every wait is
# bounded; the daemon is stopped (and killed if it does not stop) before the
# script ends.
import base64
import os
import sys
import time

import libtorrent as lt

from transmission_support import Daemon, free_port

LIMIT_SECONDS = 60


def session():
    return lt.session({
        "listen_interfaces": "127.0.0.1:%d" % free_port(),
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "alert_mask": 0,
        # Unchoke every interested peer at once: no choker round to wait for.
        "unchoke_slots_limit": -1,
        "unchoke_interval": 1,
    })


def add_and_check(ses, torrent, save_path):
    info = lt.torrent_info(torrent)
    params = lt.add_torrent_params()
    params.ti = info
    params.save_path = save_path
    handle = ses.add_torrent(params)
    deadline = time.time() + LIMIT_SECONDS
    while time.time() < deadline:
        status = handle.status()
        if status.state not in (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data,
                                lt.torrent_status.allocating) and status.has_metadata:
            break
        time.sleep(0.05)
    return handle


def bits(pieces):
    return "".join("1" if p else "0" for p in pieces)


def seed_check(torrent, save_path):
    ses = session()
    handle = add_and_check(ses, torrent, save_path)
    status = handle.status()
    print("seeding=%d" % (1 if status.is_seeding else 0))
    print("pieces=" + bits(status.pieces))


def transmission_half(torrent, seed_path, work):
    download = os.path.join(os.path.abspath(work), "download")
    os.makedirs(download, exist_ok=True)
    ses = session()
    seeder = add_and_check(ses, torrent, seed_path)
    have = seeder.status().pieces
    print("seeder=" + bits(have))

    with Daemon(work, download, LIMIT_SECONDS,
                {"preallocation": 0, "rename-partial-files": True}) as daemon:
        daemon.add_torrent(torrent)
        wanted = bits(have)
        got = ""
        next_connect = 0
        while time.time() < daemon.deadline:
            if time.time() >= next_connect and not seeder.get_peer_info():
                seeder.connect_peer(("127.0.0.1", daemon.peer_port))
                next_connect = time.time() + 0.5
            reply = daemon.rpc.call("torrent-get", {"fields": ["pieces", "pieceCount"]})
            torrents = reply.get("arguments", {}).get("torrents", [])
            if torrents:
                field = base64.b64decode(torrents[0]["pieces"])
                count = torrents[0]["pieceCount"]
                got = "".join("1" if field[i // 8] >> (7 - i % 8) & 1 else "0" for i in range(count))
                if got == wanted:
                    break
            time.sleep(0.2)
        daemon.rpc.call("torrent-stop", {})
        time.sleep(0.5)
        print("pieces=" + got)
    del ses


def main():
    command = sys.argv[1]
    if command == "seed-check":
        seed_check(sys.argv[2], sys.argv[3])
    elif command == "transmission-half":
        transmission_half(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
