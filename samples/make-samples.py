#!/usr/bin/python3
"""Draws the small PNG images the demo turns into a layered PSD file.

Run from anywhere: /usr/bin/python3 samples/make-samples.py (needs Pillow).
The PNGs are committed, so this is only needed to change them.
"""
import math
import os

from PIL import Image, ImageDraw

here = os.path.dirname(os.path.abspath(__file__))

# background.png: 160 x 120 RGB, a sky-to-sea gradient with a horizon.
width, height = 160, 120
background = Image.new("RGB", (width, height))
pixels = background.load()
for y in range(height):
    for x in range(width):
        if y < 72:
            t = y / 72
            pixels[x, y] = (int(40 + 120 * t), int(90 + 110 * t), int(200 + 40 * t))
        else:
            t = (y - 72) / 48
            wave = int(12 * math.sin(x / 7 + y / 3))
            pixels[x, y] = (int(20 + 10 * t), int(90 - 40 * t + wave), int(140 - 40 * t + wave))
background.save(os.path.join(here, "background.png"))

# sun.png: 40 x 40 RGBA, a disc with soft edges on transparency.
sun = Image.new("RGBA", (40, 40), (0, 0, 0, 0))
spx = sun.load()
for y in range(40):
    for x in range(40):
        d = math.hypot(x - 19.5, y - 19.5)
        alpha = max(0, min(255, int((18 - d) * 128)))
        spx[x, y] = (255, int(200 + 40 * (1 - d / 20)) if d < 20 else 200, 40, alpha)
sun.save(os.path.join(here, "sun.png"))

# label.png: 120 x 24 RGBA, a rounded banner with a caption.
label = Image.new("RGBA", (120, 24), (0, 0, 0, 0))
draw = ImageDraw.Draw(label)
draw.rounded_rectangle((0, 0, 119, 23), radius=8, fill=(250, 250, 245, 230), outline=(60, 60, 60, 255))
draw.text((10, 6), "psdfilter demo", fill=(30, 30, 90, 255))
label.save(os.path.join(here, "label.png"))

# boat.png: 36 x 20 gray with alpha, a small sail boat.
boat = Image.new("LA", (36, 20), (0, 0))
draw = ImageDraw.Draw(boat)
draw.polygon([(2, 13), (34, 13), (28, 19), (8, 19)], fill=(40, 255))
draw.polygon([(17, 0), (17, 12), (6, 12)], fill=(235, 255))
draw.polygon([(19, 2), (19, 12), (29, 12)], fill=(200, 255))
boat.save(os.path.join(here, "boat.png"))

# poster.png: the layers laid over the background, as Photoshop would store
# the merged image of a file with these layers (the demo's layout).
LAYOUT = [("sun.png", 104, 8, 255), ("boat.png", 30, 78, 255), ("label.png", 20, 40, 204)]
poster = background.convert("RGBA")
for name, x, y, opacity in LAYOUT:
    layer = Image.open(os.path.join(here, name)).convert("RGBA")
    alpha = layer.getchannel("A").point(lambda a: (a * opacity + 127) // 255)
    layer.putalpha(alpha)
    canvas = Image.new("RGBA", poster.size, (0, 0, 0, 0))
    canvas.paste(layer, (x, y))
    poster = Image.alpha_composite(poster, canvas)
poster.convert("RGB").save(os.path.join(here, "poster.png"))
