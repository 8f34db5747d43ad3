#!/usr/bin/python3
"""Prints every descriptor psd-tools reads of files, one value a line.

    psd_tools_descriptors.py FILE...

For each file a line "file N ok" or "file N error MESSAGE" (N counts the
files from 0). Then, for each tagged block of a layer
record, tagged block after the global mask and image resource whose data
psd-tools reads as a descriptor (or, for SoLd and SoLE, whose `data` is
one), a line "block WHERE" (WHERE: "layer:INDEX:KEY" with INDEX the
record's position in file order, "doc:KEY" or "res:ID"; KEY as hexadecimal
bytes), then one line per value in file order, depth first:

    PATH TYPE VALUE

PATH the keys from the descriptor down, joined by "/", list items by their
position ("." for the descriptor itself); TYPE the four-character type key
as hexadecimal; VALUE by type (text as hexadecimal UTF-8 without trailing
NULs, doubles as the hexadecimal of their eight big-endian bytes, keys and
ids as hexadecimal, fields joined by ","):

    Objc, GlbO          class,name
    ObAr                objects,class,name
    VlLs, obj           count
    doub                bits
    UntF                unit,bits
    UnFl                unit,bits,bits,...
    long, comp          the integer
    bool                0 or 1
    TEXT                text
    enum                type,value
    type, GlbC          class,name
    alis, Pth , tdta    length
    prop                class,name,key       (reference items)
    Clss                class,name
    Enmr                class,name,type,value
    rele                class,name,offset
    Idnt, indx          the integer
    name                class,name,text

Empty fields are "-".
"""
import struct
import sys

from psd_tools.psd import PSD
from psd_tools.psd import descriptor as d

TYPE_KEYS = {cls: key.value for key, cls in d.TYPES.items()}


def raw(value):
    if value is None:
        return b""
    if hasattr(value, "value") and not isinstance(value, (bytes, bytearray)):
        value = value.value
    if isinstance(value, str):
        return value.encode("latin-1")
    return bytes(value)


def hexof(b):
    return b.hex() if b else "-"


def text(s):
    s = s.encode("utf-16-be", "surrogatepass").decode("utf-16-be", "replace")
    return hexof(s.rstrip("\x00").encode("utf-8"))


def bits(v):
    return struct.pack(">d", float(v)).hex()


def fields(*parts):
    return ",".join(parts)


def describe(value, path, out):
    # A block's own descriptor class (DescriptorBlock, ColorLookup, ...)
    # is read as a descriptor.
    kind = next((k for k in type(value).__mro__ if k in TYPE_KEYS), type(value))
    key = TYPE_KEYS.get(kind)
    if key is None:
        raise ValueError("no type key for %s at %s" % (kind.__name__, path))
    if kind in (d.Descriptor, d.GlobalObject, d.ObjectArray):
        head = [hexof(raw(value.classID)), text(value.name)]
        if kind is d.ObjectArray:
            head.insert(0, str(value.items_count))
        out.append("%s %s %s" % (path, key.hex(), fields(*head)))
        for item_key, item in value.items():
            describe(item, (path + "/" if path != "." else "") + hexof(raw(item_key)), out)
    elif kind in (d.List, d.Reference):
        out.append("%s %s %d" % (path, key.hex(), len(value)))
        for i, item in enumerate(value):
            describe(item, (path + "/" if path != "." else "") + str(i), out)
    elif kind is d.Double:
        out.append("%s %s %s" % (path, key.hex(), bits(value.value)))
    elif kind is d.UnitFloat:
        out.append("%s %s %s" % (path, key.hex(), fields(hexof(raw(value.unit)), bits(value.value))))
    elif kind is d.UnitFloats:
        out.append("%s %s %s" % (path, key.hex(), fields(hexof(raw(value.unit)), *[bits(v) for v in value.values])))
    elif kind in (d.Integer, d.LargeInteger, d.Identifier, d.Index):
        out.append("%s %s %d" % (path, key.hex(), int(value.value)))
    elif kind is d.Bool:
        out.append("%s %s %d" % (path, key.hex(), 1 if value.value else 0))
    elif kind is d.String:
        out.append("%s %s %s" % (path, key.hex(), text(value.value)))
    elif kind is d.Enumerated:
        out.append("%s %s %s" % (path, key.hex(), fields(hexof(raw(value.typeID)), hexof(raw(value.enum)))))
    elif kind in (d.Class1, d.Class2, d.Class3):
        out.append("%s %s %s" % (path, key.hex(), fields(hexof(raw(value.classID)), text(value.name))))
    elif kind in (d.Alias, d.Path, d.RawData):
        out.append("%s %s %d" % (path, key.hex(), len(raw(value.value))))
    elif kind is d.Property:
        out.append("%s %s %s" % (path, key.hex(),
                                 fields(hexof(raw(value.classID)), text(value.name), hexof(raw(value.keyID)))))
    elif kind is d.EnumeratedReference:
        out.append("%s %s %s" % (path, key.hex(), fields(hexof(raw(value.classID)), text(value.name),
                                                         hexof(raw(value.typeID)), hexof(raw(value.enum)))))
    elif kind is d.Offset:
        out.append("%s %s %s" % (path, key.hex(),
                                 fields(hexof(raw(value.classID)), text(value.name), str(int(value.value)))))
    elif kind is d.Name:
        out.append("%s %s %s" % (path, key.hex(),
                                 fields(hexof(raw(value.classID)), text(value.name), text(value.value))))
    else:
        raise ValueError("unhandled %s" % kind.__name__)


def descriptor_of(key, data):
    if isinstance(data, d.Descriptor):
        return data
    if raw(key) in (b"SoLd", b"SoLE") and isinstance(getattr(data, "data", None), d.Descriptor):
        return data.data
    return None


def blocks(psd):
    lm = psd.layer_and_mask_information
    records = []
    if lm.layer_info is not None and lm.layer_info.layer_records:
        records = list(lm.layer_info.layer_records)
    if lm.tagged_blocks is not None:
        for key, block in lm.tagged_blocks.items():
            layers = getattr(block.data, "layer_records", None)
            if not records and layers:
                records = list(layers)
            yield "doc:" + raw(key).hex(), key, block.data
    for index, record in enumerate(records):
        for key, block in record.tagged_blocks.items():
            yield "layer:%d:%s" % (index, raw(key).hex()), key, block.data
    for key, resource in psd.image_resources.items():
        yield "res:%d" % int(key.value if hasattr(key, "value") else key), key, resource.data


def main():
    for n, path in enumerate(sys.argv[1:]):
        try:
            with open(path, "rb") as f:
                psd = PSD.read(f)
            out = ["file %d ok" % n]
            for where, key, data in blocks(psd):
                desc = descriptor_of(key, data)
                if desc is None:
                    continue
                out.append("block " + where)
                describe(desc, ".", out)
        except Exception as e:  # a file psd-tools refuses
            out = ["file %d error %s" % (n, str(e).replace("\n", " ") or type(e).__name__)]
        print("\n".join(out))


main()
