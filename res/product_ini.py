#!/usr/bin/env python3
"""Writes the embedded product configuration: one [General] section in the
ANSI code page of the shipped product (936, GBK), lines ended by CR LF,
the last line without a line end, keys in the order given.

    product_ini.py OUT_FILE KEY=VALUE...
"""
import sys


def main():
    out, pairs = sys.argv[1], sys.argv[2:]
    lines = ["[General]"]
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key:
            sys.exit(f"product_ini.py: not KEY=VALUE: {pair!r}")
        lines.append(f"{key}={value}")
    data = "\r\n".join(lines).encode("gbk")
    try:
        with open(out, "rb") as f:
            if f.read() == data:
                return  # unchanged: keep the time stamp, nothing to rebuild
    except FileNotFoundError:
        pass
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
