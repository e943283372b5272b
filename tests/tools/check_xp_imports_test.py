"""tools/check-xp-imports: its verdicts on small PE files built here with the
i686 compiler (no C runtime, so each imports only what its source names),
checked against a table of a few XP exports.

    check_xp_imports_test.py CHECK_XP_IMPORTS I686_GCC

The binutils used beside the compiler (dlltool, objcopy, nm) are those of
its prefix.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL, CC = sys.argv[1:3]
PREFIX = CC[:CC.rindex("gcc")]

# The table the cases are checked against, as the files of shared/xp.
TABLE = {
    "kernel32.dll.txt": "ExitProcess\nGetTickCount\nSleep\n",
    "ordinals/kernel32.dll.txt": "",
    "ws2_32.dll.txt": "accept\n",
    "ordinals/ws2_32.dll.txt": "1\taccept\tall\n9\tkzlater\t0x600+\n",
    "version.dll.txt": "GetFileVersionInfoW\n",
    "ordinals/version.dll.txt": "",
    "not-on-xp-dlls.txt": "# DLLs XP lacks\nbcrypt.dll   # CNG: Windows Vista\n",
    "overrides.txt": "absent version.dll GetFileVersionInfoExW  # msdocs: Windows Vista\n",
}

# Import libraries made with dlltool: (library, .def text, delay-loaded)
IMPORT_LIBS = {
    "ws2_ord": ("LIBRARY ws2_32.dll\nEXPORTS\naccept@12 @1 NONAME\nkzlater@0 @9 NONAME\nkzgone@0 @300 NONAME\n", False),
    "kernel32_ord": ("LIBRARY kernel32.dll\nEXPORTS\nSleep@4 @5 NONAME\n", False),
    "bcrypt": ("LIBRARY BCRYPT.DLL\nEXPORTS\nBCryptGenRandom@16\n", False),
    "synch": ("LIBRARY api-ms-win-core-synch-l1-2-0.dll\nEXPORTS\nWaitOnAddress@16\n", False),
    "kzfoo": ("LIBRARY kzfoo.dll\nEXPORTS\nkzfoo@0\n", False),
    "version_delay": ("LIBRARY version.dll\nEXPORTS\nGetFileVersionInfoW@16\nGetFileVersionInfoExW@20\n", True),
}

DECLS = """
void __stdcall ExitProcess(unsigned);
void __stdcall Sleep(unsigned long);
unsigned long __stdcall GetTickCount(void);
unsigned long long __stdcall GetTickCount64(void);
int __stdcall accept(int, void *, int *);
int __stdcall kzlater(void);
int __stdcall kzgone(void);
long __stdcall BCryptGenRandom(void *, unsigned char *, unsigned long, unsigned long);
int __stdcall WaitOnAddress(void *, void *, unsigned long, unsigned long);
int __stdcall kzfoo(void);
int __stdcall GetFileVersionInfoW(const void *, unsigned long, unsigned long, void *);
int __stdcall GetFileVersionInfoExW(unsigned long, const void *, unsigned long, unsigned long, void *);
void *__stdcall __delayLoadHelper2(const void *descriptor, void **slot) { (void)descriptor; return *slot; }
"""

# Programs: name -> (body of entry(), import libraries, linker flags)
XP_ONLY = "Sleep(GetTickCount()); ExitProcess(0);"
PROGRAMS = {
    "xp_only": (XP_ONLY, [], []),
    "tick64": ("ExitProcess((unsigned)GetTickCount64());", [], []),
    "subsys60": (XP_ONLY, [], ["-Wl,--subsystem,console:6.0"]),
    "os61": (XP_ONLY, [], ["-Wl,--major-os-version,6", "-Wl,--minor-os-version,1"]),
    "ordinals": ("Sleep(accept(0, 0, 0) + kzlater() + kzgone());", ["ws2_ord", "kernel32_ord"], []),
    "nodll": ("ExitProcess(BCryptGenRandom(0, 0, 0, 2) + WaitOnAddress(0, 0, 0, 0) + kzfoo());",
              ["bcrypt", "synch", "kzfoo"], []),
    "delay": ("ExitProcess(GetFileVersionInfoW(0, 0, 0, 0) + GetFileVersionInfoExW(0, 0, 0, 0, 0));",
              ["version_delay"], []),
}


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode:
        raise RuntimeError("%s: status %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r.stdout


def optional_header(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return pe, pe + 24


def set_delay_directory(path):
    """Points the delay-import directory at the descriptor dlltool's delay
    library brought in, where the linker left the entry empty (ld 2.40)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    _, opt = optional_header(data)
    entry = opt + 96 + 8 * 13
    if struct.unpack_from("<II", data, entry) != (0, 0):
        return
    image_base = struct.unpack_from("<I", data, opt + 28)[0]
    va = [int(l.split()[0], 16) for l in run([PREFIX + "nm", path]).splitlines()
          if "__DELAY_IMPORT_DESCRIPTOR_" in l]
    assert len(va) == 1, va
    struct.pack_into("<II", data, entry, va[0] - image_base, 32)
    with open(path, "wb") as f:
        f.write(data)


def set_machine(path, machine):
    with open(path, "r+b") as f:
        data = f.read(4096)
        pe, _ = optional_header(data)
        f.seek(pe + 4)
        f.write(struct.pack("<H", machine))


class Verdicts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="check-xp-imports-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp)
        tmp = cls.tmp
        for name, text in TABLE.items():
            path = os.path.join(tmp, "table", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        for name, (text, delayed) in IMPORT_LIBS.items():
            deffile = os.path.join(tmp, name + ".def")
            with open(deffile, "w") as f:
                f.write(text)
            run([PREFIX + "dlltool", "-k", "-d", deffile,
                 "-y" if delayed else "-l", os.path.join(tmp, "lib%s.a" % name)])
        for name, (body, libs, flags) in PROGRAMS.items():
            cls.build(name, body, libs, flags)
        set_delay_directory(os.path.join(tmp, "delay.exe"))
        shutil.copy(os.path.join(tmp, "xp_only.exe"), os.path.join(tmp, "machine.exe"))
        set_machine(os.path.join(tmp, "machine.exe"), 0x8664)
        with open(os.path.join(tmp, "notes.txt"), "w") as f:
            f.write("not a PE file\n")

        # A bin folder: a file shipped as kz_ship_binary leaves it, and a
        # test program with its debug information inside
        shipped = os.path.join(tmp, "bin")
        os.makedirs(shipped)
        cls.build("bin/shipped", PROGRAMS["tick64"][0], [], ["-g"])
        cls.build("bin/test_program", PROGRAMS["tick64"][0], [], ["-g"])
        exe = os.path.join(shipped, "shipped.exe")
        debug = os.path.join(tmp, "shipped.exe.debug")
        run([PREFIX + "objcopy", "--only-keep-debug", exe, debug])
        run([PREFIX + "objcopy", "--strip-all", "--add-gnu-debuglink=" + debug, exe])
        shutil.copy(os.path.join(tmp, "notes.txt"), shipped)
        os.makedirs(os.path.join(tmp, "empty"))

    @classmethod
    def build(cls, name, body, libs, flags):
        src = os.path.join(cls.tmp, os.path.basename(name) + ".c")
        with open(src, "w") as f:
            f.write(DECLS + "void __stdcall entry(void) { %s }\n" % body)
        run([CC, "-O2", "-nostdlib", "-Wl,-e,_entry@0", src, "-o", os.path.join(cls.tmp, name + ".exe"),
             "-L" + cls.tmp] + flags + ["-l" + lib for lib in libs] + ["-lkernel32"])

    # (what, arguments, exit status, the lines before the summary up to their
    # " (", text the output holds, the files the summary names or None for
    # no summary line). File names are relative to the test's folder;
    # --table names the table above unless the arguments name one.
    CASES = [
        ("XP functions only", ["xp_only.exe"], 0, [], [], ["xp_only.exe"]),
        ("a function XP lacks", ["tick64.exe"], 1,
         ["tick64.exe: missing: KERNEL32.dll GetTickCount64"], [], ["tick64.exe"]),
        ("subsystem version 6.0", ["subsys60.exe"], 1,
         ["subsys60.exe: header: Major/MinorSubsystemVersion 6.0 is above 5.1"], [], ["subsys60.exe"]),
        ("operating system version 6.1", ["os61.exe"], 1,
         ["os61.exe: header: Major/MinorOperatingSystemVersion 6.1 is above 5.1"], [], ["os61.exe"]),
        ("not an i386 file", ["machine.exe"], 1,
         ["machine.exe: header: Machine 0x8664 is not i386"], [], ["machine.exe"]),
        # ordinal 1 is XP's, 9 is Vista's, 300 no fixed one; kernel32 has none
        ("imports by ordinal", ["ordinals.exe"], 1,
         ["ordinals.exe: missing: ws2_32.dll ordinal 9", "ordinals.exe: missing: ws2_32.dll ordinal 300",
          "ordinals.exe: missing: kernel32.dll ordinal 5"],
         ["ordinal 9 (kzlater) (XP SP3's ws2_32.dll does not have it: 0x600+)"], ["ordinals.exe"]),
        ("DLLs that XP lacks, and one the table does not cover", ["nodll.exe"], 1,
         ["nodll.exe: missing: BCRYPT.DLL BCryptGenRandom",
          "nodll.exe: missing: api-ms-win-core-synch-l1-2-0.dll WaitOnAddress",
          "nodll.exe: not checked: kzfoo.dll"],
         ["1 DLL not checked (kzfoo.dll)"], ["nodll.exe"]),
        ("a delay-loaded function XP lacks", ["delay.exe"], 1,
         ["delay.exe: delay-loaded: version.dll GetFileVersionInfoExW"],
         ["overrides.txt: msdocs: Windows Vista; fails when first called", "1 delay-loaded"], ["delay.exe"]),
        ("several files", ["xp_only.exe", "tick64.exe"], 1,
         ["tick64.exe: missing: KERNEL32.dll GetTickCount64"], [], ["xp_only.exe", "tick64.exe"]),
        ("the shipped files of a bin folder", ["--bin", "bin"], 1,
         ["shipped.exe: missing: KERNEL32.dll GetTickCount64"], [], ["shipped.exe"]),
        ("the default table, beside the project", ["--table", None, "tick64.exe"], 1,
         ["tick64.exe: missing: KERNEL32.dll GetTickCount64"], [], ["tick64.exe"]),
        ("a file that is not PE among readable ones", ["tick64.exe", "notes.txt"], 2,
         ["tick64.exe: missing: KERNEL32.dll GetTickCount64"], ["1 file unreadable"], ["tick64.exe"]),
        ("not a PE file", ["notes.txt"], 2, [], [], []),
        ("no such file", ["gone.exe"], 2, [], [], []),
        ("a bin folder without shipped files", ["--bin", "empty"], 2, [], [], None),
        ("no file named", [], 2, [], [], None),
        ("no table", ["--table", "nowhere", "xp_only.exe"], 2, [], [], None),
    ]

    def test_cases(self):
        for what, args, status, lines, says, files in self.CASES:
            with self.subTest(what):
                if args[:1] == ["--table"]:
                    args = (["--table", os.path.join(self.tmp, args[1])] if args[1] else []) + args[2:]
                else:
                    args = ["--table", os.path.join(self.tmp, "table")] + args
                args = [a if a.startswith("--") or not a or a.startswith("/") else os.path.join(self.tmp, a)
                        for a in args]
                r = subprocess.run([sys.executable, TOOL] + args, capture_output=True, text=True, timeout=120)
                out = r.stdout.replace(self.tmp + os.sep, "")
                self.assertEqual(status, r.returncode, out + r.stderr)
                got = out.splitlines()
                summary = [l for l in got if l.startswith("summary: ")]
                body = [l for l in got if not l.startswith("summary: ")]
                self.assertEqual(sorted(lines), sorted(l.split(" (")[0] if " (" in l else l for l in body),
                                 out + r.stderr)
                for text in says:
                    self.assertIn(text, out)
                if files is None:
                    self.assertEqual([], summary, out)
                    continue
                self.assertEqual(1, len(summary), out)
                m = re.match(r"summary: (\d+) files? \((.*?)\): (\d+) problems? ", summary[0])
                self.assertTrue(m, summary[0])
                self.assertEqual(files or ["none"], m.group(2).split(", "), summary[0])
                problems = [l for l in body if ": not checked: " not in l]
                self.assertEqual(len(problems), int(m.group(3)), summary[0])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
