# The outside side of the torrent tests, over the libtorrent bindings:
#
#   create OUT_DIR CONTENT_FOLDER SINGLE_FILE
#       writes lt_multi.torrent and lt_single.torrent (version 1 only),
#       lt_private.torrent (version 1, private) and lt_hybrid.torrent (the
#       library's default: version 1 and 2 in one info dictionary)
#   hash FILE...
#       one line "FILE<TAB>version-1 info hash in hexadecimal" per torrent
#   installer IN OUT
#       IN with the installer's own top-level keys added, written with the
#       library's bencoder
#   emptypiece OUT
#       a file-list torrent whose one path is ["", "a"]; prints the SHA-1 of
#       its info dictionary's bytes
import hashlib
import os
import sys

import libtorrent as lt


def write(path, value):
    with open(path, "wb") as out:
        out.write(lt.bencode(value))


def make(content, out, flags, private=False, piece_size=16384):
    files = lt.file_storage()
    lt.add_files(files, content)
    creator = lt.create_torrent(files, piece_size, flags=flags)
    creator.add_tracker("http://127.0.0.1:1/announce")
    if private:
        creator.set_priv(True)
    lt.set_piece_hashes(creator, os.path.dirname(os.path.abspath(content)))
    write(out, creator.generate())


def create(out_dir, folder, single):
    v1 = lt.create_torrent.v1_only
    make(folder, os.path.join(out_dir, "lt_multi.torrent"), v1)
    make(single, os.path.join(out_dir, "lt_single.torrent"), v1)
    make(folder, os.path.join(out_dir, "lt_private.torrent"), v1, private=True)
    make(single, os.path.join(out_dir, "lt_hybrid.torrent"), 0)


def info_hash(path):
    info = lt.torrent_info(path)
    hashes = info.info_hashes()
    return str(hashes.v1)


def installer(source, target):
    with open(source, "rb") as f:
        top = lt.bdecode(f.read())
    top[b"launch target"] = b"Game.app"
    top[b"mac launch target"] = b"Game Mac.app"
    top[b"done label"] = b"Done"
    top[b"download label"] = b"Game Data"
    top[b"direct download"] = b"http://192.0.2.[1-3]/data/|http://cdn.example/data/"
    top[b"server list"] = [{b"begin": 0, b"end": 3, b"url": b"http://198.51.100.9/x/"}]
    top[b"chunk length"] = 8192
    top[b"alignment length"] = 4096
    top[b"ignore root"] = 1
    top[b"show eula"] = 1
    top[b"locale"] = b"enUS"
    write(target, top)


def emptypiece(target):
    data = b"hello"
    info = {
        b"files": [{b"length": len(data), b"path": [b"", b"a"]}],
        b"name": b"folder",
        b"piece length": 16384,
        b"pieces": hashlib.sha1(data).digest(),
    }
    write(target, {b"announce": b"http://127.0.0.1:1/announce", b"info": info})
    print(hashlib.sha1(lt.bencode(info)).hexdigest())


def main(argv):
    command = argv[1]
    if command == "create":
        create(argv[2], argv[3], argv[4])
    elif command == "hash":
        for path in argv[2:]:
            print("%s\t%s" % (path, info_hash(path)))
    elif command == "installer":
        installer(argv[2], argv[3])
    elif command == "emptypiece":
        emptypiece(argv[2])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
