#!/usr/bin/python3
"""Prints what psd-tools reads of every layer record of a PSD file.

One line per layer record, in file order:

    index top left bottom right opacity clipping blend name width height pixels alpha

blend and name are hexadecimal bytes as stored (the name is the record's
Pascal name). pixels are the layer's own pixels as psd-tools decodes them, in
hexadecimal, row by row: one byte a pixel for grayscale, red, green, blue for
RGB, and for CMYK the red, green, blue of the ink formula
(255 - ink)(255 - black) / 255, rounded. alpha is the transparency channel,
or '-' when the layer has none; both are '-' for a layer without pixels.
"""
import sys

import numpy
from psd_tools import PSDImage


def ink_to_rgb(cmyk):
    ink = cmyk.astype(numpy.uint32)
    black = 255 - ink[..., 3:4]
    rgb = ((255 - ink[..., 0:3]) * black + 127) // 255
    return rgb.astype(numpy.uint8)


def pixels_of(layer, mode):
    image = layer.topil() if layer is not None else None
    if image is None:
        return "-", "-"
    bands = image.getbands()
    alpha = "-"
    if "A" in bands:
        alpha = numpy.asarray(image.getchannel("A"), dtype=numpy.uint8).tobytes().hex()
    if mode == 1:
        data = numpy.asarray(image.getchannel(bands[0]), dtype=numpy.uint8)
    elif mode == 3:
        data = numpy.asarray(image.convert("RGB") if "A" in bands else image, dtype=numpy.uint8)[..., 0:3]
    elif mode == 4:
        cmyk = numpy.stack([numpy.asarray(image.getchannel(b), dtype=numpy.uint8) for b in "CMYK"], axis=-1)
        data = ink_to_rgb(cmyk)
    else:
        return "-", "-"
    return data.tobytes().hex(), alpha


def main(path):
    psd = PSDImage.open(path)
    mode = int(psd.color_mode)
    records = psd._record.layer_and_mask_information.layer_info.layer_records
    by_record = {}
    for layer in psd.descendants():
        by_record[id(layer._record)] = layer
    out = sys.stdout
    for index, record in enumerate(records):
        layer = by_record.get(id(record))
        width = record.right - record.left
        height = record.bottom - record.top
        pixels, alpha = ("-", "-")
        if width > 0 and height > 0 and layer is not None and layer.kind != "group":
            pixels, alpha = pixels_of(layer, mode)
        name = record.name.encode("macroman", "replace")
        blend = record.blend_mode.value
        out.write("%d %d %d %d %d %d %d %s %s %d %d %s %s\n" % (
            index, record.top, record.left, record.bottom, record.right, record.opacity,
            int(record.clipping), blend.hex(), name.hex() or "-", width, height, pixels, alpha))


if __name__ == "__main__":
    main(sys.argv[1])
