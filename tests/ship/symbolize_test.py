#!/usr/bin/python3
"""The shipped files carry no debug information but a link to the debug
file kept beside them, and a minidump of a deliberate fault inside KZBT.dll
(written by the kernel's fault guard under Wine) is read back with that
debug file into the faulting function and its caller. A shipped file
stays within the size a player downloads in the self-update."""

import argparse
import os
import subprocess
import sys
import tempfile


# The fault program's status (and this test's, as ctest's skip) where
# access violations do not arrive as such (the 32-bit program under
# emulation).
SKIPPED = 77


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def sections(objdump, path):
    out = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) > 2 and parts[0].isdigit():
            names.append(parts[1])
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--child", required=True)
    ap.add_argument("--symbolizer", required=True)
    ap.add_argument("--symbols", action="append", required=True,
                    help="the shipped files' folder, then the folder of their .debug files")
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--shipped", nargs="+", required=True)
    ap.add_argument("--max-bytes", type=int, required=True)
    args = ap.parse_args()
    failures = []

    for f in args.shipped:
        names = sections(args.objdump, f)
        debug = [n for n in names if n.startswith(".debug_")]
        if debug:
            failures.append("%s carries debug sections: %s" % (f, " ".join(debug)))
        if ".gnu_debuglink" not in names:
            failures.append("%s has no debug link" % f)
        kept = os.path.join(args.symbols[-1], os.path.basename(f) + ".debug")
        if not os.path.isfile(kept):
            failures.append("%s has no debug file in %s" % (f, args.symbols[-1]))
        # beside the file, Wine's dbghelp would read it whole for every dump
        if os.path.exists(f + ".debug"):
            failures.append("%s has its debug file beside it" % f)
        size = os.path.getsize(f)
        print("%s: %d bytes" % (os.path.basename(f), size))
        if size > args.max_bytes:
            failures.append("%s takes %d bytes, more than %d" % (f, size, args.max_bytes))

    work = tempfile.mkdtemp(prefix="kz_symbolize_")
    dump = os.path.join(work, "fault.dmp")
    log = os.path.join(work, "child.log")
    with open(log, "w") as out:
        rc = subprocess.run([args.wine_run, "--prefix=" + args.prefix, args.child, win(dump)],
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            timeout=600).returncode
    if rc == SKIPPED:
        print(open(log).read().strip())
        print("SKIPPED: the fault program cannot fault here; the shipped files were checked")
        return SKIPPED if not failures else 1
    if rc != 0 or not os.path.isfile(dump):
        print(open(log).read())
        failures.append("the fault program ended with %d and no dump" % rc)
    else:
        folders = [a for d in args.symbols for a in ("--symbols", d)]
        res = subprocess.run([args.symbolizer] + folders + [dump],
                             capture_output=True, text=True, timeout=240)
        text = res.stdout + res.stderr
        print(text)
        lines = text.splitlines()
        if res.returncode != 0:
            failures.append("the symbolizer failed (%d)" % res.returncode)
        if "warning: KZBT.dll" in text:
            failures.append("KZBT.dll was not matched with its debug file")
        if not any("access violation" in l for l in lines):
            failures.append("no access violation reported")
        # the fault itself: inside the downloader's information record
        fault = [l for l in lines if l.strip().startswith("#0")]
        if not fault or "KZBT.dll+" not in fault[0] or "Downloader::GetInfo" not in fault[0] \
                or "kernel/src/downloader.cpp:" not in fault[0]:
            failures.append("the fault address was not read as Downloader::GetInfo in "
                            "kernel/src/downloader.cpp")
        # and its caller, found on the stack
        after = lines[lines.index(fault[0]) + 1:] if fault else []
        if not any("KZBT_GetDownloaderInfo" in l and "kernel/src/kzbt.cpp:" in l for l in after):
            failures.append("the caller KZBT_GetDownloaderInfo (kernel/src/kzbt.cpp) was not found "
                            "on the stack")
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
