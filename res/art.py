#!/usr/bin/python3
"""Draws the downloader's art: the window background and shape, the banner
picture, the progress skin, the button skins and masks, and the icon.

    art.py OUT_DIR

Dark theme with warm accents that match the window's text colours
(pale gold RGB(254,249,197) for labels, orange RGB(255,172,89) for the
status line). Everything is drawn here at four times its size and scaled
down, except the masks and the window shape, which must be pure black and
white. The output is the same on every run.
"""
import math
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

SS = 4  # supersampling factor

WINDOW = (655, 455)
RADIUS = 14  # window corner radius

INK = (18, 21, 28)           # window base
PANEL = (27, 31, 40)         # lighter panels
PANEL_EDGE = (70, 58, 38)    # bronze panel edges
GOLD = (255, 172, 89)        # the status line's orange
PALE_GOLD = (254, 249, 197)  # the labels' pale gold
DEEP_GOLD = (196, 120, 40)

FONT_CJK = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
FONT_TITLE = "/usr/share/fonts/truetype/liberation/LiberationSerif-Bold.ttf"


def font(path, size):
    return ImageFont.truetype(path, size * SS)


def big(size, color=(0, 0, 0)):
    return Image.new("RGB", (size[0] * SS, size[1] * SS), color)


def down(img):
    return img.resize((img.width // SS, img.height // SS), Image.LANCZOS)


def s(*values):
    """Scales coordinates to the supersampled canvas."""
    return [v * SS for v in values]


def lerp(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def vgradient(img, box, top, bottom):
    d = ImageDraw.Draw(img)
    x0, y0, x1, y1 = box
    for y in range(y0, y1):
        d.line([(x0, y), (x1 - 1, y)], fill=lerp(top, bottom, (y - y0) / max(1, y1 - y0 - 1)))


def rounded_mask(size, box, radius):
    m = Image.new("L", size, 0)
    ImageDraw.Draw(m).rounded_rectangle(box, radius=radius, fill=255)
    return m


def paste_gradient(img, box, radius, top, bottom):
    layer = img.copy()
    vgradient(layer, box, top, bottom)
    img.paste(layer, (0, 0), rounded_mask(img.size, box, radius))


def glow(img, box, color, blur, strength=1.0):
    layer = Image.new("RGB", img.size, (0, 0, 0))
    ImageDraw.Draw(layer).ellipse(box, fill=tuple(int(c * strength) for c in color))
    layer = layer.filter(ImageFilter.GaussianBlur(blur))
    return ImageChops.add(img, layer)


def text_center(d, center, text, fnt, fill):
    l, t, r, b = d.textbbox((0, 0), text, font=fnt)
    d.text((center[0] - (l + r) / 2, center[1] - (t + b) / 2), text, font=fnt, fill=fill)


# --- the window ------------------------------------------------------------

def emblem(d, cx, cy, r, fill, edge):
    """A faceted diamond with a downward arrow: the downloader's mark."""
    pts = [(cx, cy - r), (cx + r * 0.82, cy), (cx, cy + r), (cx - r * 0.82, cy)]
    d.polygon(pts, fill=fill, outline=edge)
    d.line([pts[0], pts[2]], fill=edge, width=max(1, int(r / 12)))
    w = r * 0.22
    d.polygon([(cx - w, cy - r * 0.45), (cx + w, cy - r * 0.45), (cx + w, cy + r * 0.05),
               (cx + w * 2.1, cy + r * 0.05), (cx, cy + r * 0.55), (cx - w * 2.1, cy + r * 0.05),
               (cx - w, cy + r * 0.05)], fill=edge)


def background():
    w, h = WINDOW
    img = big(WINDOW, INK)
    vgradient(img, (0, 0, w * SS, h * SS), (24, 27, 36), (12, 14, 19))
    d = ImageDraw.Draw(img)

    # title bar with a thin gold rule
    paste_gradient(img, s(0, 0, w, 44), 0, (34, 36, 46), (22, 24, 31))
    d = ImageDraw.Draw(img)
    d.line(s(16, 44, w - 16, 44), fill=DEEP_GOLD, width=SS)
    img = glow(img, s(-40, -30, 220, 70), (120, 70, 20), 18 * SS, 0.8)
    d = ImageDraw.Draw(img)
    emblem(d, 30 * SS, 22 * SS, 14 * SS, (60, 40, 20), GOLD)
    d.text((52 * SS, 7 * SS), "ORVALD", font=font(FONT_TITLE, 24), fill=PALE_GOLD)
    d.text((160 * SS, 16 * SS), "游戏下载器", font=font(FONT_CJK, 13), fill=GOLD)

    # slot of the banner picture (41,102 506x197) with a bronze frame
    d.rounded_rectangle(s(35, 96, 553, 304), radius=6 * SS, fill=(10, 11, 15),
                        outline=PANEL_EDGE, width=2 * SS)
    d.rectangle(s(39, 100, 549, 301), outline=DEEP_GOLD, width=SS)

    # side column: three ornaments under the web-site tab
    for i, y in enumerate((128, 196, 264)):
        img = glow(img, s(566, y - 26, 642, y + 26), (90, 50, 15), 10 * SS, 0.7)
        d = ImageDraw.Draw(img)
        emblem(d, 604 * SS, y * SS, (18 - i * 2) * SS, (34, 28, 22), (150 + i * 30, 100, 45))

    # bottom panel: save folder, progress, status and the two big buttons
    d.rounded_rectangle(s(28, 309, w - 28, h - 18), radius=10 * SS, fill=PANEL,
                        outline=PANEL_EDGE, width=SS)
    d.line(s(40, 341, 500, 341), fill=(48, 44, 38), width=SS)
    d.line(s(40, 379, 500, 379), fill=(48, 44, 38), width=SS)
    # groove under the progress bar (112,350 350x18)
    d.rounded_rectangle(s(109, 347, 465, 371), radius=4 * SS, fill=(6, 7, 9),
                        outline=(60, 52, 40), width=SS)

    # corner frame that follows the window's shape
    d.rounded_rectangle(s(0, 0, w - 1, h - 1), radius=RADIUS * SS, outline=(92, 70, 40),
                        width=2 * SS)
    return down(img)


def window_shape():
    """White is cut out of the window: its rounded corners."""
    w, h = WINDOW
    img = Image.new("RGB", WINDOW, (255, 255, 255))
    ImageDraw.Draw(img).rounded_rectangle((0, 0, w - 1, h - 1), radius=RADIUS, fill=(0, 0, 0))
    return img


def picture():
    """The banner: a dusk landscape with a keep on a crag."""
    size = (506, 197)
    w, h = size
    img = big(size)
    vgradient(img, s(0, 0, w, h), (38, 20, 52), (232, 126, 58))
    img = glow(img, s(330, 70, 450, 190), (255, 200, 120), 22 * SS, 1.0)
    d = ImageDraw.Draw(img)
    d.ellipse(s(366, 106, 414, 154), fill=(255, 226, 160))
    rnd = random.Random(7)
    for _ in range(70):
        x, y = rnd.randrange(w * SS), rnd.randrange(int(h * 0.45) * SS)
        b = rnd.randrange(140, 255)
        d.ellipse((x, y, x + SS, y + SS), fill=(b, b, min(255, b + 20)))

    def ridge(base, amp, freq, phase, color):
        pts = [(0, h * SS)]
        for x in range(0, w * SS + 1, SS):
            t = x / SS
            y = base + amp * math.sin(t * freq + phase) + amp * 0.45 * math.sin(t * freq * 2.7 + phase * 1.3)
            pts.append((x, y * SS))
        pts.append((w * SS, h * SS))
        d.polygon(pts, fill=color)

    ridge(128, 14, 0.018, 0.5, (112, 58, 70))
    ridge(146, 12, 0.027, 2.0, (70, 36, 52))
    # the keep on its crag
    d.polygon(s(90, 197, 130, 120, 150, 112, 176, 124, 214, 197), fill=(40, 22, 36))
    d.rectangle(s(136, 80, 160, 122), fill=(40, 22, 36))
    d.rectangle(s(128, 96, 140, 122), fill=(40, 22, 36))
    d.rectangle(s(157, 92, 168, 122), fill=(40, 22, 36))
    for x in (136, 144, 152):
        d.rectangle(s(x, 74, x + 5, 80), fill=(40, 22, 36))
    d.polygon(s(148, 56, 154, 74, 142, 74), fill=(40, 22, 36))
    d.rectangle(s(146, 90, 149, 95), fill=(255, 190, 110))
    ridge(170, 9, 0.035, 4.0, (26, 16, 28))

    # title over the scene
    big_font = font(FONT_CJK, 26)
    d.text((240 * SS + 2 * SS, 28 * SS + 2 * SS), "冒险，从这里启程", font=big_font, fill=(30, 14, 20))
    d.text((240 * SS, 28 * SS), "冒险，从这里启程", font=big_font, fill=PALE_GOLD)
    d.text((244 * SS, 68 * SS), "全新资料片 · 高速 P2P 下载", font=font(FONT_CJK, 13), fill=(255, 214, 160))
    img = down(img)
    ImageDraw.Draw(img).rectangle((0, 0, w - 1, h - 1), outline=(120, 76, 36))
    return img


def progress_skin():
    """One tile of the filled bar; it has no pure black pixel, so the bar's
    shape is its rectangle."""
    size = (388, 18)
    w, h = size
    img = big(size)
    vgradient(img, s(0, 0, w, h), (255, 214, 128), (214, 104, 24))
    d = ImageDraw.Draw(img)
    d.rectangle(s(0, 0, w, 3), fill=(255, 236, 178))
    for x in range(-h, w, 12):  # faint diagonal stripes
        d.polygon(s(x, h, x + 6, h, x + 6 + h, 0, x + h, 0), fill=(236, 140, 44))
    d.line(s(0, h - 1, w, h - 1), fill=(150, 70, 18), width=SS)
    img = down(img)
    # keep clear of pure black whatever the scaling produced
    return img.point(lambda v: max(v, 1))


# --- buttons -----------------------------------------------------------------

def mask_round_rect(size, radius):
    img = Image.new("RGB", size, (255, 255, 255))
    ImageDraw.Draw(img).rounded_rectangle((0, 0, size[0] - 1, size[1] - 1), radius=radius,
                                          fill=(0, 0, 0))
    return img


def mask_disc(size):
    img = Image.new("RGB", size, (255, 255, 255))
    ImageDraw.Draw(img).ellipse((0, 0, size[0] - 1, size[1] - 1), fill=(0, 0, 0))
    return img


def plate(size, radius, top, bottom, edge, shine):
    """A rounded plate lit from above, for buttons with a caption."""
    w, h = size
    img = big(size, INK)
    paste_gradient(img, s(0, 0, w, h), radius * SS, top, bottom)
    d = ImageDraw.Draw(img)
    hl = img.copy()
    vgradient(hl, s(0, 0, w, h // 2), shine, top)
    img.paste(hl, (0, 0), rounded_mask(img.size, s(2, 2, w - 2, h // 2), (radius - 2) * SS))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle(s(0, 0, w - 1, h - 1), radius=radius * SS, outline=edge, width=SS)
    return down(img)


def round_icon(kind, hover):
    """The 30x30 title-bar buttons: menu, minimise (hide) and close (hide)."""
    size = (30, 30)
    img = big(size, (30, 32, 41))
    d = ImageDraw.Draw(img)
    ring = GOLD if hover else (120, 96, 60)
    fill = (74, 46, 22) if hover else (40, 42, 52)
    d.ellipse(s(0, 0, 29, 29), fill=fill, outline=ring, width=SS * 2)
    c = PALE_GOLD if hover else (220, 206, 170)
    if kind == "menu":
        for y in (10, 15, 20):
            d.rounded_rectangle(s(9, y - 1, 21, y + 1), radius=SS, fill=c)
    elif kind == "minimise":
        d.rounded_rectangle(s(9, 17, 21, 20), radius=SS, fill=c)
    else:
        d.line(s(10, 10, 20, 20), fill=c, width=3 * SS)
        d.line(s(20, 10, 10, 20), fill=c, width=3 * SS)
    return down(img)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def save(name, img):
        img.convert("RGB").save(os.path.join(out, name), "BMP")

    save("background.bmp", background())
    save("window_shape.bmp", window_shape())
    save("picture.bmp", picture())
    save("progress.bmp", progress_skin())

    # 98x34 start and browse, one mask
    big_btn = (98, 34)
    save("mask_large.bmp", mask_round_rect(big_btn, 8))
    save("start_normal.bmp", plate(big_btn, 8, (255, 186, 96), (222, 116, 30), (120, 60, 16), (255, 226, 170)))
    save("start_over.bmp", plate(big_btn, 8, (255, 232, 168), (255, 168, 64), (255, 240, 200), (255, 250, 226)))
    save("start_disabled.bmp", plate(big_btn, 8, (96, 96, 100), (64, 64, 70), (44, 44, 48), (120, 120, 126)))
    save("browse_normal.bmp", plate(big_btn, 8, (246, 226, 160), (206, 168, 84), (110, 82, 30), (255, 246, 212)))
    save("browse_over.bmp", plate(big_btn, 8, (255, 250, 214), (250, 214, 120), (255, 246, 216), (255, 255, 240)))
    save("browse_disabled.bmp", plate(big_btn, 8, (96, 96, 100), (64, 64, 70), (44, 44, 48), (120, 120, 126)))

    # 83x30 web-site tabs, one mask
    tab = (83, 30)
    save("mask_link.bmp", mask_round_rect(tab, 6))
    normal = ((240, 220, 164), (198, 160, 86), (104, 78, 34), (252, 240, 204))
    over = ((255, 246, 206), (255, 196, 100), (255, 240, 204), (255, 252, 234))
    for name in ("website", "bbs", "activity", "service"):
        save(f"{name}_normal.bmp", plate(tab, 6, *normal))
        save(f"{name}_over.bmp", plate(tab, 6, *over))

    # 30x30 title-bar buttons, one mask
    save("mask_small.bmp", mask_disc((30, 30)))
    for kind in ("menu", "minimise", "close"):
        save(f"{kind}_normal.bmp", round_icon(kind, False))
        save(f"{kind}_over.bmp", round_icon(kind, True))

    # the icon: the mark on a dark disc
    icon = big((256, 256))
    icon = Image.new("RGBA", icon.size, (0, 0, 0, 0))
    d = ImageDraw.Draw(icon)
    d.ellipse(s(8, 8, 248, 248), fill=(30, 32, 42, 255), outline=GOLD + (255,), width=12 * SS)
    emblem(d, 128 * SS, 128 * SS, 86 * SS, (92, 52, 20, 255), GOLD + (255,))
    icon = icon.resize((256, 256), Image.LANCZOS)
    icon.save(os.path.join(out, "app.ico"), sizes=[(16, 16), (32, 32), (48, 48), (256, 256)])


if __name__ == "__main__":
    main()
