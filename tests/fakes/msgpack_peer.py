#!/usr/bin/python3
"""An independent msgpack peer for the bus wire form, on Debian's python3-msgpack.

Reads lines "<description>\t<hex body>" from the input file. Each description
is a JSON list of typed objects, the whole body in order:
  ["s", "<hex bytes>"]   raw string      ["i", n]       integer
  ["b", true|false]      boolean         ["n", null]    nil
  ["f", <IEEE single bits>] float        ["a", [...]]   array
  ["m", [[key, value], ...]] map
For each line it writes "<hex of the description packed here>\t<description
of the hex body as unpacked here>", so the caller can check both directions.
"""

import json
import struct
import sys

import msgpack


def build(typed):
    kind, value = typed
    if kind == "s":
        return bytes.fromhex(value)
    if kind in ("i", "b"):
        return value
    if kind == "n":
        return None
    if kind == "f":
        return struct.unpack(">f", struct.pack(">I", value))[0]
    if kind == "a":
        return [build(member) for member in value]
    if kind == "m":
        return Pairs((build(k), build(v)) for k, v in value)
    raise ValueError("unknown kind " + kind)


class Pairs(list):
    """A map as its ordered list of pairs (keys may be unhashable)."""


def describe(obj):
    if isinstance(obj, bytes):
        return ["s", obj.hex()]
    if isinstance(obj, bool):
        return ["b", obj]
    if isinstance(obj, int):
        return ["i", obj]
    if obj is None:
        return ["n", None]
    if isinstance(obj, float):
        return ["f", struct.unpack(">I", struct.pack(">f", obj))[0]]
    if isinstance(obj, Pairs):
        return ["m", [[describe(k), describe(v)] for k, v in obj]]
    if isinstance(obj, list):
        return ["a", [describe(member) for member in obj]]
    raise ValueError("unexpected object %r" % (obj,))


def pack(packer, obj):
    # Packer has no hook for a list of pairs, so maps are packed by hand.
    if isinstance(obj, Pairs):
        out = packer.pack_map_header(len(obj))
        for k, v in obj:
            out += pack(packer, k) + pack(packer, v)
        return out
    if isinstance(obj, list):
        out = packer.pack_array_header(len(obj))
        for member in obj:
            out += pack(packer, member)
        return out
    return packer.pack(obj)


def main():
    source, target = sys.argv[1], sys.argv[2]
    packer = msgpack.Packer(use_bin_type=False, use_single_float=True, autoreset=True)
    with open(source) as lines, open(target, "w") as out:
        for line in lines:
            text, body = line.rstrip("\n").split("\t")
            encoded = b"".join(pack(packer, build(t)) for t in json.loads(text))
            unpacker = msgpack.Unpacker(raw=True, object_pairs_hook=Pairs, strict_map_key=False,
                                        max_buffer_size=1 << 20)
            unpacker.feed(bytes.fromhex(body))
            decoded = [describe(obj) for obj in unpacker]
            out.write(encoded.hex() + "\t" + json.dumps(decoded, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
