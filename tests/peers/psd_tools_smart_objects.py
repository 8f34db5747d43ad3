#!/usr/bin/python3
"""Prints what psd-tools reads of the placed layers and linked files of files.

    psd_tools_smart_objects.py FILE...

For each file a line "file N ok" or "file N error MESSAGE" (N counts the
files from 0), then for each entry of the linked-file blocks

    linked ID KIND NAME TYPE LENGTH CRC

(ID and NAME as hexadecimal UTF-8 without trailing NULs, KIND the four
characters, TYPE the file type's four characters as hexadecimal, LENGTH and
CRC the length and zlib CRC-32 of the embedded bytes, 0 0 without), and for
each smart-object layer

    layer INDEX ID

(INDEX the record's position in file order, ID layer.smart_object.unique_id
as hexadecimal UTF-8).
"""
import sys
import zlib

from psd_tools import PSDImage
from psd_tools.constants import Tag


def hexof(text):
    if isinstance(text, bytes):
        return text.hex() or "-"
    return text.rstrip("\x00").encode("utf-8").hex() or "-"


def describe(path, out):
    psd = PSDImage.open(path)
    blocks = psd._record.layer_and_mask_information.tagged_blocks
    if blocks is not None:
        for key, block in blocks.items():
            name = key.value if hasattr(key, "value") else key
            if name not in (b"lnk2", b"lnkD", b"lnk3", b"lnkE"):
                continue
            for item in block.data:
                data = item.data if item.data is not None else b""
                kind = item.kind.value if hasattr(item.kind, "value") else item.kind
                out.append("linked %s %s %s %s %d %d" % (hexof(item.uuid), kind.decode("latin-1"), hexof(item.filename),
                                                         hexof(item.filetype), len(data), zlib.crc32(data)))
    records = [record for record, _ in psd._record._iter_layers()]
    index_of = {id(record): i for i, record in enumerate(records)}
    for layer in psd.descendants():
        if layer.kind == "smartobject":
            out.append("layer %d %s" % (index_of[id(layer._record)], hexof(layer.smart_object.unique_id)))


def main():
    for n, path in enumerate(sys.argv[1:]):
        out = []
        try:
            describe(path, out)
            out.insert(0, "file %d ok" % n)
        except Exception as error:  # a file psd-tools refuses
            out = ["file %d error %s" % (n, str(error).replace("\n", " ") or type(error).__name__)]
        print("\n".join(out))


main()
