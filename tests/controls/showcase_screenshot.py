#!/usr/bin/python3
"""Runs the control showcase under Wine, takes a screenshot of its X display
once the program says its windows are ready, and checks the picture.

    showcase_screenshot.py TOOLS_DIR PREFIX SHOWCASE_EXE OUT_PNG
"""
import os
import subprocess
import sys
import time

from PIL import Image

LABEL = (254, 249, 197)   # the labels' pale gold
STATUS = (255, 172, 89)   # the status line's orange


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wait_for(condition, limit, what):
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > limit:
            sys.exit(f"showcase: {what} did not happen within {limit} s")
        time.sleep(0.1)


def main():
    tools, prefix, exe, out = sys.argv[1:5]
    work = os.path.join(os.path.dirname(out), "showcase-run")
    os.makedirs(work, exist_ok=True)
    ready, quit_file = os.path.join(work, "ready"), os.path.join(work, "quit")
    for f in (ready, quit_file, out):
        if os.path.exists(f):
            os.remove(f)

    with open(os.path.join(work, "output.log"), "w") as log:
        proc = subprocess.Popen(
            [os.path.join(tools, "wine-run"), f"--prefix={prefix}", exe,
             windows_path(ready), windows_path(quit_file)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        try:
            wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, 240,
                     "the windows' readiness")
            if not os.path.exists(ready):
                sys.exit(f"showcase: ended with {proc.returncode} before it was ready")
            subprocess.run([os.path.join(tools, "gui-screenshot"), prefix, out],
                           check=True, timeout=120)
        finally:
            open(quit_file, "w").close()
            try:
                proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise
    if proc.returncode != 0:
        sys.exit(f"showcase: exit code {proc.returncode}")

    shot = Image.open(out).convert("RGB")
    print(f"screenshot: {out} ({shot.width} x {shot.height})")
    # The two windows: the main window at (20, 10), 655 x 455, and the panel
    # of states below it at (20, 472), 655 x 290.
    main_window = shot.crop((20, 10, 675, 465))
    panel = shot.crop((20, 472, 675, 762))
    for name, img in (("main window", main_window), ("states panel", panel)):
        colours = len(img.getcolors(1 << 20) or [])
        print(f"{name}: {colours} colours")
        if colours < 200:
            sys.exit(f"showcase: the {name} looks blank ({colours} colours)")
    labels = sum(1 for p in panel.getdata() if p == LABEL)
    status = sum(1 for p in main_window.getdata() if p == STATUS)
    print(f"label pixels {labels}, status pixels {status}")
    if labels < 100 or status < 100:
        sys.exit("showcase: the labels or the status line are missing")


if __name__ == "__main__":
    main()
