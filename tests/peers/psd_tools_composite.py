#!/usr/bin/python3
"""Decodes the merged image of PSD files with psd-tools, for comparison.

    psd_tools_composite.py OUT_DIR FILE...

For the i-th FILE (0-based) writes OUT_DIR/i.txt, one line
"ok <colour mode> <depth> <channels> <width> <height>" or "error <reason>",
and on success OUT_DIR/i.planes: every stored channel of the merged image as
psd-tools decodes it (raw or PackBits), one after another, each `height` rows
of ceil(width * depth / 8) bytes, 16-bit samples big-endian. For CMYK (4) and
Lab (9) files it also writes OUT_DIR/i.rgb: psd-tools' rendering of the
merged image as 8-bit RGB, width * height * 3 bytes.
"""
import os
import sys

from psd_tools import PSDImage


def main(argv):
    out_dir = argv[1]
    for index, path in enumerate(argv[2:]):
        base = os.path.join(out_dir, str(index))
        try:
            psd = PSDImage.open(path)
            record = psd._record
            header = record.header
            planes = record.image_data.get_data(header)
            data = b"".join(bytes(p) for p in planes)
            with open(base + ".planes", "wb") as f:
                f.write(data)
            if header.color_mode in (4, 9):
                image = psd.topil()
                if image is None:
                    raise RuntimeError("no merged image")
                with open(base + ".rgb", "wb") as f:
                    f.write(image.convert("RGB").tobytes())
            line = "ok %d %d %d %d %d" % (header.color_mode, header.depth, header.channels,
                                          header.width, header.height)
        except Exception as error:  # a file psd-tools cannot read
            line = "error " + type(error).__name__ + ": " + str(error).replace("\n", " ")[:200]
        with open(base + ".txt", "w") as f:
            f.write(line + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
