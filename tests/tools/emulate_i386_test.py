"""tools/emulate-i386 entries: which binfmt_misc entries take an i386
program (the ones setup replaces or switches off), read from a folder laid
out as /proc/sys/fs/binfmt_misc.

    emulate_i386_test.py EMULATE_I386
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = sys.argv[1]

I386_MAGIC = "7f454c4601010100000000000000000002000300"
I386_MASK = "fffffffffffefefcfffffffffffffffffeffffff"
ARM_MAGIC = "7f454c4601010100000000000000000002002800"


def entry(state="enabled", magic=I386_MAGIC, mask=I386_MASK, interpreter="/usr/bin/qemu-i386",
          offset=0):
    lines = [state, "interpreter " + interpreter, "flags: F"]
    if magic is None:
        lines.append("extension .exe")
    else:
        lines += ["offset %d" % offset, "magic " + magic]
        if mask is not None:
            lines.append("mask " + mask)
    return "\n".join(lines) + "\n"


class Entries(unittest.TestCase):
    # (status of binfmt_misc, {entry: text}, the entries listed)
    CASES = [
        ("enabled", {"qemu-i386": entry()}, ["qemu-i386"]),
        # another name, another qemu: listed too (setup replaces it)
        ("enabled", {"i386-old": entry(interpreter="/usr/libexec/qemu-binfmt/i386-binfmt-P")},
         ["i386-old"]),
        ("enabled", {"qemu-i386": entry(state="disabled")}, []),
        ("disabled", {"qemu-i386": entry()}, []),
        # other machines and other kinds of entry
        ("enabled", {"qemu-arm": entry(magic=ARM_MAGIC, interpreter="/usr/bin/qemu-arm")}, []),
        ("enabled", {"wine": entry(magic=None, interpreter="/usr/bin/wine")}, []),
        # an exact magic without a mask; one at an offset that does not match
        ("enabled", {"exact": entry(mask=None)}, ["exact"]),
        ("enabled", {"shifted": entry(offset=4)}, []),
        ("enabled", {"qemu-i386": entry(), "qemu-arm": entry(magic=ARM_MAGIC),
                     "second": entry(interpreter="/opt/qemu-i386")}, ["qemu-i386", "second"]),
    ]

    def test_cases(self):
        for status, entries, listed in self.CASES:
            with self.subTest(status=status, entries=sorted(entries)), \
                    tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, "status"), "w") as f:
                    f.write(status + "\n")
                open(os.path.join(folder, "register"), "w").close()
                for name, text in entries.items():
                    with open(os.path.join(folder, name), "w") as f:
                        f.write(text)
                r = subprocess.run([TOOL, "entries"], env=dict(os.environ, KZ_BINFMT_DIR=folder),
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(listed, r.stdout.split())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
