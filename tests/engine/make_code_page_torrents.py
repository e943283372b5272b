#!/usr/bin/env python3
"""Torrent files whose names are stored in local code pages, for the
code-page tests, written by hand in bencode (no BitTorrent library of ours).

    make_code_page_torrents.py OUT_DIR

Writes OUT_DIR/<case>.torrent, the package content under the names the
torrent should come out with (OUT_DIR/seed/<case>/...), and
OUT_DIR/cases.txt: one line per case, tab-separated and UTF-8:
    case  expected-root-name  expected-path...  (paths below the save folder)
A case whose expected name starts with "!" expects any name but that one.
"""
import hashlib
import os
import shutil
import sys

PIECE = 16384


def benc(v):
    if isinstance(v, int):
        return b"i%de" % v
    if isinstance(v, str):
        v = v.encode("utf-8")
    if isinstance(v, bytes):
        return b"%d:%s" % (len(v), v)
    if isinstance(v, list):
        return b"l" + b"".join(benc(x) for x in v) + b"e"
    if isinstance(v, dict):
        out = b"d"
        for k in sorted(v, key=lambda k: k if isinstance(k, bytes) else k.encode()):
            out += benc(k) + benc(v[k])
        return out + b"e"
    raise TypeError(v)


def content(seed, size):
    out = bytearray()
    x = seed * 2654435761 & 0xFFFFFFFF
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


def pieces(blob):
    return b"".join(hashlib.sha1(blob[i:i + PIECE]).digest() for i in range(0, len(blob), PIECE))


# name, the encoding of its bytes in the torrent
GBK_ROOT = ("中文游戏包", "gbk")
GBK_FILES = [(["安装程序.exe"], 40000), (["数据", "第一卷.bin"], 20000)]
BIG5_ROOT = ("繁體遊戲", "big5")
BIG5_FILES = [(["安裝.exe"], 30000), (["資料", "說明.txt"], 5000)]
SJIS_ROOT = ("ゲームパック", "shift_jis")
SJIS_FILES = [(["インストール.exe"], 25000), (["データ", "テスト.bin"], 9000)]


def multi(case, root, files, top=None, info_extra=None, utf8_keys=False, expect=None,
          stored=None):
    name, enc = root
    blob = b""
    entries = []
    for i, (path, size) in enumerate(files):
        store = stored[i] if stored else path
        data = content(sum(case.encode()) + i, size)
        blob += data
        entry = {"length": size, "path": [p.encode(enc) for p in store]}
        if utf8_keys:
            entry["path.utf-8"] = [p.encode("utf-8") for p in path]
        entries.append((path, data, entry))
    info = {"name": name.encode(enc), "piece length": PIECE, "pieces": pieces(blob),
            "files": [e for _, _, e in entries]}
    if utf8_keys:
        info["name.utf-8"] = name.encode("utf-8")
    info.update(info_extra or {})
    t = {"info": info}
    t.update(top or {})
    return case, t, name if expect is None else expect, [(p, d) for p, d, _ in entries]


def cases():
    yield multi("gbk_codepage", GBK_ROOT, GBK_FILES, top={"codepage": 936})
    yield multi("gbk_encoding", GBK_ROOT, GBK_FILES, top={"encoding": "GBK"})
    yield multi("gbk_no_key", GBK_ROOT, GBK_FILES)
    yield multi("gbk_unknown_code_page", GBK_ROOT, GBK_FILES, top={"encoding": "CP99999"})
    yield multi("gbk_codepage_wins", GBK_ROOT, GBK_FILES,
                top={"codepage": 936, "encoding": "UTF-8"})
    yield multi("big5_encoding", BIG5_ROOT, BIG5_FILES, top={"encoding": "BIG5"})
    yield multi("big5_codepage", BIG5_ROOT, BIG5_FILES, top={"codepage": 950})
    yield multi("sjis_encoding", SJIS_ROOT, SJIS_FILES, top={"encoding": "Shift-JIS"})
    yield multi("sjis_windows_name", SJIS_ROOT, SJIS_FILES, top={"encoding": "windows-932"})
    yield multi("sjis_codepage", SJIS_ROOT, SJIS_FILES, top={"codepage": 932})
    # the ".utf-8" keys are taken as they are, whatever the declared page
    yield multi("utf8_keys_win", BIG5_ROOT, BIG5_FILES, top={"codepage": 936}, utf8_keys=True)
    # keys inside the info dictionary do not count for torrent files: the
    # Big5 bytes are read as the ANSI code page (936) and come out garbled
    yield multi("big5_info_keys_only", BIG5_ROOT, BIG5_FILES,
                info_extra={"encoding": "BIG5"}, expect="!" + BIG5_ROOT[0])
    # converted names still go through the engine's path sanitising
    yield multi("gbk_dot_dot", GBK_ROOT, [(["逃逸.txt"], 3000)], top={"codepage": 936},
                stored=[["..", "..", "逃逸.txt"]])


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    lines = []
    for case, t, expect, files in cases():
        with open(os.path.join(out, case + ".torrent"), "wb") as f:
            f.write(benc(t))
        paths = []
        for path, data in files:
            if not expect.startswith("!"):
                full = os.path.join(out, "seed", case, expect, *path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(data)
            paths.append("/".join([expect] + path))
        lines.append("\t".join([case, expect] + paths))
    with open(os.path.join(out, "cases.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
