#!/usr/bin/python3
"""Prints what psd-tools decodes of every layer record of a PSD or PSB file.

    psd_tools_layer_planes.py FILE

The first line is "count N": the records of the layer information psd-tools
uses (the plain one, or the Lr16 / Lr32 block's). Then one line per record,
in file order:

    index top left bottom right opacity clipping blend name planes rgb

blend and name are hexadecimal bytes as stored (the name is the record's
Pascal name, '-' when empty). planes lists the record's colour and
transparency channels (ids -1, 0, 1, 2, 3) as psd-tools decompresses them,
"id:hex" joined by commas, each the layer rectangle's rows at the file's
depth (big-endian samples), or '-' for a record without such channels or an
empty rectangle. rgb is, for Lab files, psd-tools' RGB rendering of the
layer (hexadecimal, 3 bytes a pixel), '-' otherwise.
"""
import sys

from psd_tools import PSDImage


def main(path):
    psd = PSDImage.open(path)
    header = psd._record.header
    info = psd._record._get_layer_info()
    records = list(info.layer_records) if info is not None and info.layer_records else []
    channel_data = list(info.channel_image_data) if records else []
    by_record = {}
    for layer in psd.descendants():
        by_record[id(layer._record)] = layer
    out = sys.stdout
    out.write("count %d\n" % len(records))
    for index, record in enumerate(records):
        width = record.right - record.left
        height = record.bottom - record.top
        planes = []
        if width > 0 and height > 0:
            for channel, data in zip(record.channel_info, channel_data[index]):
                if int(channel.id) < -1 or int(channel.id) > 3:
                    continue
                raw = data.get_data(width, height, header.depth, header.version)
                planes.append("%d:%s" % (int(channel.id), bytes(raw).hex()))
        rgb = "-"
        layer = by_record.get(id(record))
        if int(header.color_mode) == 9 and planes and layer is not None:
            image = layer.topil()
            if image is not None:
                rgb = image.convert("RGB").tobytes().hex()
        name = record.name.encode("macroman", "replace")
        out.write("%d %d %d %d %d %d %d %s %s %s %s\n" % (
            index, record.top, record.left, record.bottom, record.right, record.opacity, int(record.clipping),
            record.blend_mode.value.hex(), name.hex() or "-", ",".join(planes) or "-", rgb))


if __name__ == "__main__":
    main(sys.argv[1])
