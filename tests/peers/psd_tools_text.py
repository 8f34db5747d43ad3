#!/usr/bin/python3
"""Prints what psd-tools reads of every text layer of files.

    psd_tools_text.py FILE...

For each file a line "file N ok" or "file N error MESSAGE" (N counts the
files from 0), then for each text layer:

    layer INDEX              the record's position in file order
    text HEX                 layer.text as hexadecimal UTF-8
    font HEX                 one line per style run that covers some of
                             layer.text, in order: its font's name (the
                             run's Font, else the normal style sheet's)
    engine PATH TYPE VALUE   one line per value of the engine data, depth
                             first; PATH the keys ("." the root, array items
                             by position), TYPE dict, list, string, int,
                             float, bool or name; VALUE the item count, the
                             hexadecimal UTF-8 of a string or name, the
                             integer, the hexadecimal of a float's eight
                             big-endian bytes, or 0 and 1
"""
import struct
import sys

from psd_tools import PSDImage
from psd_tools.psd import engine_data as e


def hexof(s):
    s = s.encode("utf-16-be", "surrogatepass").decode("utf-16-be", "replace")
    return s.encode("utf-8").hex() or "-"


def dump(value, path, out):
    if isinstance(value, e.Dict):
        out.append("engine %s dict %d" % (path, len(value)))
        for key, item in value.items():
            name = key.value if hasattr(key, "value") else key
            dump(item, name if path == "." else path + "/" + name, out)
    elif isinstance(value, e.List):
        out.append("engine %s list %d" % (path, len(value)))
        for i, item in enumerate(value):
            dump(item, str(i) if path == "." else "%s/%d" % (path, i), out)
    elif isinstance(value, e.String):
        out.append("engine %s string %s" % (path, hexof(value.value)))
    elif isinstance(value, e.Bool):
        out.append("engine %s bool %d" % (path, 1 if value.value else 0))
    elif isinstance(value, e.Integer):
        out.append("engine %s int %d" % (path, int(value.value)))
    elif isinstance(value, e.Float):
        out.append("engine %s float %s" % (path, struct.pack(">d", float(value.value)).hex()))
    elif isinstance(value, e.Property):
        out.append("engine %s name %s" % (path, hexof(value.value)))
    else:
        raise ValueError("unhandled %s at %s" % (type(value).__name__, path))


def fonts(layer):
    engine = layer.engine_dict
    resources = layer.resource_dict
    font_set = resources["FontSet"]
    normal = resources["StyleSheetSet"][int(resources.get("TheNormalStyleSheet", 0))]["StyleSheetData"]
    editor = str(engine["Editor"]["Text"].value)
    characters = len(layer.text)
    names = []
    position = 0
    style = engine["StyleRun"]
    for run, length in zip(style["RunArray"], style["RunLengthArray"]):
        start = len(editor.encode("utf-16-be", "surrogatepass")[: 2 * position].decode("utf-16-be", "surrogatepass"))
        position += int(length)
        end = len(editor.encode("utf-16-be", "surrogatepass")[: 2 * position].decode("utf-16-be", "surrogatepass"))
        if min(end, characters) <= min(start, characters):
            continue
        data = run["StyleSheet"]["StyleSheetData"]
        font = data["Font"] if "Font" in data else normal["Font"]
        names.append(str(font_set[int(font)]["Name"].value))
    return names


def describe(path, out):
    psd = PSDImage.open(path)
    records = [record for record, _ in psd._record._iter_layers()]
    index_of = {id(record): i for i, record in enumerate(records)}
    for layer in psd.descendants():
        if layer.kind != "type":
            continue
        out.append("layer %d" % index_of[id(layer._record)])
        out.append("text " + hexof(layer.text))
        for name in fonts(layer):
            out.append("font " + hexof(name))
        dump(layer._data.text_data[b"EngineData"].value, ".", out)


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
