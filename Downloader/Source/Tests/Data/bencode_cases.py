# Bencode cases judged by the libtorrent bindings: random values encoded by
# the library's bencoder, and mutated copies of those encodings.
#
#   bencode_cases.py SEED VALUES MUTANTS
#
# prints one line per case, "KIND<TAB>input hex<TAB>verdict", where KIND is
# "clean" (the library's own encoding of a random value) or "mutant", and
# the verdict is the hex of the library's re-encoding of what it decoded, or
# "ERR" when it refused the input.
import random
import sys

import libtorrent as lt

SIGNIFICANT = b"ilde:-0123456789e"


def random_bytes(rng, limit):
    n = rng.randint(0, limit)
    if rng.random() < 0.5:
        return bytes(rng.randint(0, 255) for _ in range(n))
    return bytes(rng.choice(b"abcxyz019:ield-") for _ in range(n))


def random_integer(rng):
    choice = rng.random()
    if choice < 0.4:
        return rng.randint(-1000, 1000)
    if choice < 0.8:
        return rng.randint(-(2 ** 40), 2 ** 40)
    return rng.choice([0, -1, 2 ** 63 - 1, -(2 ** 63) + 1, 2 ** 31, -(2 ** 31)])


def random_value(rng, depth):
    kind = rng.random()
    if depth >= 4 or kind < 0.3:
        return random_integer(rng)
    if kind < 0.6:
        return random_bytes(rng, 24)
    if kind < 0.8:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return {random_bytes(rng, 8): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        action = rng.random()
        if action < 0.3 and data:
            data[rng.randrange(len(data))] = rng.choice(SIGNIFICANT)
        elif action < 0.5 and data:
            data[rng.randrange(len(data))] = rng.randint(0, 255)
        elif action < 0.7 and data:
            del data[rng.randrange(len(data))]
        elif action < 0.85:
            data.insert(rng.randint(0, len(data)), rng.choice(SIGNIFICANT))
        elif data:
            del data[rng.randint(0, len(data) - 1):]
    return bytes(data)


def verdict(data):
    try:
        value = lt.bdecode(data)
    except Exception:
        return "ERR"
    if value is None:
        return "ERR"
    return lt.bencode(value).hex()


def main(argv):
    rng = random.Random(int(argv[1]))
    values = int(argv[2])
    mutants = int(argv[3])
    for _ in range(values):
        encoded = lt.bencode(random_value(rng, 0))
        print("clean\t%s\t%s" % (encoded.hex(), verdict(encoded)))
        for _ in range(mutants):
            mutant = mutate(rng, encoded)
            print("mutant\t%s\t%s" % (mutant.hex(), verdict(mutant)))


if __name__ == "__main__":
    main(sys.argv)
