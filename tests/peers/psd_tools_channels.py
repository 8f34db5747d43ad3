#!/usr/bin/python3
"""Writes every channel psd-tools decodes of PSD files, as stored.

    psd_tools_channels.py OUTDIR FILE...

For file number i (0-based, in the order given) it prints

    file i ok | file i error
    merged i compression channels width height depth   (or: merged i error)
    layer i record channel id length compression width height   (or ... error, or ... -)

and writes, in OUTDIR, the decoded bytes as psd-tools gives them
(big-endian samples, rows of width x depth / 8 bytes): i-merged-C.bin for
channel C of the merged image, i-R-K.bin for channel K of layer record R
(width and height are the rectangle psd-tools decodes that channel at: the
mask's for ids -2 and -3). A channel psd-tools has no pixels for is '-'.
For 32-bit samples also i-...-8.bin and i-...-16.bin: the samples as
psd-tools turns floats into 8 and 16 bits, 255 x value and 65535 x value in
single precision, truncated, after clipping to [0, 1] (NaN as 0).
"""
import os
import sys

import numpy
from psd_tools import PSDImage


def write(outdir, name, data, depth):
    with open(os.path.join(outdir, name + ".bin"), "wb") as f:
        f.write(data)
    if depth == 32:
        values = numpy.nan_to_num(numpy.frombuffer(data, ">f4"), nan=0.0)
        values = numpy.clip(values, 0.0, 1.0).astype(numpy.float32)
        with open(os.path.join(outdir, name + "-8.bin"), "wb") as f:
            f.write((numpy.float32(255) * values).astype(numpy.uint8).tobytes())
        with open(os.path.join(outdir, name + "-16.bin"), "wb") as f:
            f.write((numpy.float32(65535) * values).astype(">u2").tobytes())


def channel_size(record, channel_id):
    mask = record.mask_data
    if channel_id == -2 and mask is not None:
        return mask.right - mask.left, mask.bottom - mask.top
    if channel_id == -3 and mask is not None and mask.real_right is not None:
        return mask.real_right - mask.real_left, mask.real_bottom - mask.real_top
    return record.right - record.left, record.bottom - record.top


def main(outdir, paths):
    out = sys.stdout
    for i, path in enumerate(paths):
        try:
            psd = PSDImage.open(path)
        except Exception:
            out.write("file %d error\n" % i)
            continue
        out.write("file %d ok\n" % i)
        header = psd._record.header
        depth = header.depth
        try:
            image_data = psd._record.image_data
            planes = image_data.get_data(header, split=True)
            out.write("merged %d %d %d %d %d %d\n" % (
                i, int(image_data.compression), header.channels, header.width, header.height, depth))
            for c, plane in enumerate(planes):
                write(outdir, "%d-merged-%d" % (i, c), plane, depth)
        except Exception:
            out.write("merged %d error\n" % i)
        try:
            info = psd._record._get_layer_info()
            records = info.layer_records or []
            channels = info.channel_image_data or []
        except Exception:
            continue
        for r, (record, data) in enumerate(zip(records, channels)):
            for k, (entry, channel) in enumerate(zip(record.channel_info, data)):
                width, height = channel_size(record, int(entry.id))
                prefix = "layer %d %d %d %d %d %d %d %d" % (
                    i, r, k, int(entry.id), entry.length, int(channel.compression), width, height)
                if width <= 0 or height <= 0 or len(channel.data) == 0:
                    out.write(prefix + " -\n")
                    continue
                try:
                    decoded = channel.get_data(width, height, depth, header.version)
                except Exception:
                    out.write(prefix + " error\n")
                    continue
                write(outdir, "%d-%d-%d" % (i, r, k), decoded, depth)
                out.write(prefix + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
