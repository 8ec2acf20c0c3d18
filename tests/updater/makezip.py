#!/usr/bin/python3
"""Writes a zip archive for the updater tests (run with Debian's /usr/bin/python3).

  makezip.py OUT LAYOUT LAYOUT is a JSON file: {"entries": [{"name": N, "data": TEXT | "size": BYTES |
                        "dir": true}, ...], "stored": bool, "corrupt": [{"entry": N,
                        "what": "crc" | "data" | "size"}]}

Entry names are written exactly as given ("../x", "/abs", "C:/x" included). "crc" flips a
byte of the entry's CRC (local and central header), "data" flips a byte of its stored bytes,
"size" makes the central directory claim 2 GiB uncompressed.

With "sparse": true every entry is stored, and one with "size" holds that many zero bytes
written as a hole: an archive of a GiB or more that takes next to no disk (below 4 GiB).
"""
import json
import struct
import sys
import zipfile
import zlib

TIME, DATE = (3 << 11) | (4 << 5) | 3, ((2024 - 1980) << 9) | (1 << 5) | 2


def zeros_crc(n):
    crc, block = 0, bytes(1 << 20)
    while n > 0:
        crc = zlib.crc32(block[:min(n, len(block))], crc)
        n -= len(block)
    return crc


def sparse(out, layout):
    central = b""
    with open(out, "wb") as f:
        for e in layout.get("entries", []):
            name = e["name"].encode("utf-8")
            data = e.get("data", "").encode("utf-8")
            size = e["size"] if "size" in e else len(data)
            crc = zeros_crc(size) if "size" in e else zlib.crc32(data)
            offset = f.tell()
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, TIME, DATE, crc, size, size, len(name), 0))
            f.write(name)
            if "size" in e:
                f.seek(size, 1)
            else:
                f.write(data)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, TIME, DATE, crc, size, size,
                                   len(name), 0, 0, 0, 0, 0o644 << 16, offset) + name
        start = f.tell()
        f.write(central)
        count = len(layout.get("entries", []))
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), start, 0))


def main(out, layout):
    if layout.get("sparse"):
        sparse(out, layout)
        return
    method = zipfile.ZIP_STORED if layout.get("stored") else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(out, "w", method) as z:
        for e in layout.get("entries", []):
            info = zipfile.ZipInfo(e["name"], (2024, 1, 2, 3, 4, 6))
            info.compress_type = method
            if e.get("dir"):
                info.external_attr = 0o40755 << 16
                z.writestr(info, b"")
            elif "size" in e:
                z.writestr(info, bytes((i * 7) & 0xFF for i in range(e["size"])))
            else:
                z.writestr(info, e.get("data", "").encode("utf-8"))
    corrupt = layout.get("corrupt", [])
    if not corrupt:
        return
    with zipfile.ZipFile(out) as z:
        infos = {i.filename: i for i in z.infolist()}
    blob = bytearray(open(out, "rb").read())
    central = blob.find(b"PK\x01\x02")
    for c in corrupt:
        info = infos[c["entry"]]
        local = info.header_offset
        name_len, extra_len = struct.unpack_from("<HH", blob, local + 26)
        data = local + 30 + name_len + extra_len
        cd = blob.find(b"PK\x01\x02", central)
        while cd >= 0:
            n = struct.unpack_from("<H", blob, cd + 28)[0]
            if blob[cd + 46:cd + 46 + n].decode("utf-8", "replace") == c["entry"]:
                break
            cd = blob.find(b"PK\x01\x02", cd + 4)
        if c["what"] == "crc":
            blob[local + 14] ^= 0xFF
            blob[cd + 16] ^= 0xFF
        elif c["what"] == "data":
            blob[data] ^= 0xFF
        elif c["what"] == "size":
            struct.pack_into("<I", blob, cd + 24, 0x80000000)
    open(out, "wb").write(bytes(blob))


if __name__ == "__main__":
    with open(sys.argv[2]) as f:
        main(sys.argv[1], json.load(f))
