#!/usr/bin/python3
"""Prints what psd-tools reads of the structure of a PSD or PSB file.

First line: layers COUNT (the records of the layer information psd-tools
uses, plain or Lr16/Lr32). Then one line per layer record, in file order:

    index top left bottom right opacity clipping visible blend kind parent name channels

blend is the key's hexadecimal bytes; name the layer's name (the Unicode
name where the file has one, without a trailing NUL) as hexadecimal UTF-8;
kind is psd-tools' kind of the layer built on the record, or 'divider' for a
group's bounding divider record, which psd-tools builds no layer on; parent
is the index of the record of the enclosing group, or -1; channels is
id:length for each channel-table entry, joined by commas.
"""
import sys

from psd_tools import PSDImage


def layer_records(psd):
    info = psd._record.layer_and_mask_information
    records = info.layer_info.layer_records if info.layer_info else None
    if records:
        return info.layer_info
    blocks = info.tagged_blocks
    if blocks is not None:
        for key in (b'Lr16', b'Lr32'):
            for tag, block in blocks.items():
                if getattr(tag, 'value', tag) == key:
                    return block.data
    return info.layer_info


def main(path):
    psd = PSDImage.open(path)
    info = layer_records(psd)
    records = list(info.layer_records or []) if info is not None else []
    channel_infos = [list(r.channel_info) for r in records]
    index_of = {id(r): i for i, r in enumerate(records)}
    layer_of = {}
    for layer in psd.descendants():
        if layer._record is not None:
            layer_of[id(layer._record)] = layer
    out = sys.stdout
    out.write('layers %d\n' % len(records))
    for i, record in enumerate(records):
        layer = layer_of.get(id(record))
        if layer is None:
            kind = 'divider'
            name = record.name
        else:
            kind = layer.kind
            name = layer.name
        parent = -1
        if layer is not None and layer.parent is not None and layer.parent is not psd:
            parent = index_of.get(id(layer.parent._record), -1)
        visible = 0 if record.flags.visible is False else 1
        blend = record.blend_mode.value if hasattr(record.blend_mode, 'value') else record.blend_mode
        name = name.rstrip('\x00').encode('utf-8', 'replace')
        channels = ','.join('%d:%d' % (int(c.id), c.length) for c in channel_infos[i]) or '-'
        out.write('%d %d %d %d %d %d %d %d %s %s %d %s %s\n' % (
            i, record.top, record.left, record.bottom, record.right, record.opacity,
            int(record.clipping), visible, blend.hex(), kind, parent, name.hex() or '-', channels))


if __name__ == '__main__':
    main(sys.argv[1])
