#!/usr/bin/python3
"""Reads a PSD file with psd-tools and prints what it found, one fact a line.

    image <width> <height> <mode> <channels> <depth>
    merged <channel> <hex of the channel's samples, rows from the top>
    merged_rgb <hex of the merged image as red, green, blue pixels>
    layer <index> <left> <top> <right> <bottom> <opacity> <blend key> <hex of the name>
    channel <layer index> <channel id> <hex of the samples>

Samples are one byte each (1-bit images: 255 white, 0 black). Layer indexes
count records in file order, from 0. Run it with the system's python3, which
has psd-tools.
"""
import logging
import sys

from psd_tools import PSDImage


def samples(image):
    if image is None:
        return ''
    if image.mode != 'L':
        image = image.convert('L')
    return image.tobytes().hex()


def main(path):
    logging.disable(logging.CRITICAL)
    psd = PSDImage.open(path)
    header = psd._record.header
    print('image', psd.width, psd.height, int(header.color_mode), header.channels, header.depth)
    for c in range(header.channels):
        print('merged', c, samples(psd.topil(channel=c)))
    print('merged_rgb', psd.topil().convert('RGB').tobytes().hex())
    for index, layer in enumerate(psd.descendants()):
        record = layer._record
        print('layer', index, record.left, record.top, record.right, record.bottom, layer.opacity,
              record.blend_mode.value.decode('latin-1').replace(' ', '_'),
              layer.name.encode('macroman').hex() or '-')
        if record.right > record.left and record.bottom > record.top:
            for info in record.channel_info:
                print('channel', index, int(info.id), samples(layer.topil(channel=int(info.id))))


if __name__ == '__main__':
    main(sys.argv[1])
