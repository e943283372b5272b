#!/usr/bin/python3
"""Flat-coloured skins and masks for the control tests, so that every
look has one exact colour.

    test_art.py OUT_DIR
"""
import os
import sys

from PIL import Image

WHITE, BLACK = (255, 255, 255), (0, 0, 0)

# colours the tests check for (controls_test.cpp)
SKINS = {
    "t_normal": (200, 40, 40),
    "t_down": (40, 40, 200),
    "t_over": (40, 200, 40),
    "t_disabled": (120, 120, 120),
    "t_focus": (200, 200, 40),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def save(name, img):
        img.save(os.path.join(out, name + ".bmp"), "BMP")

    for name, color in SKINS.items():
        save(name, Image.new("RGB", (60, 24), color))

    half = Image.new("RGB", (60, 24), WHITE)  # the left half is the button
    half.paste(BLACK, (0, 0, 30, 24))
    save("t_mask_half", half)
    save("t_mask_80x24", Image.new("RGB", (80, 24), BLACK))

    # 10 x 4: row 0 black but its last pixel, row 1 white but its last
    # pixel, rows 2 and 3 white.
    edge = Image.new("RGB", (10, 4), WHITE)
    edge.paste(BLACK, (0, 0, 9, 1))
    edge.putpixel((9, 1), BLACK)
    save("t_mask_edge", edge)

    save("t_progress", Image.new("RGB", (388, 18), (30, 160, 250)))


if __name__ == "__main__":
    main()
