#!/usr/bin/python3
"""Prints what psd-tools reads of every layer record of each file.

    psd_tools_layer_fields.py FILE...

For each file a line "file N ok" or "file N error MESSAGE" (N counts the
files from 0), then for each layer record, in file order (index 0 the
bottom record), a line "layer" followed by the fields below, separated by
tabs, in that order; the name and the blend key as hexadecimal UTF-8 and
Latin-1 bytes, booleans as 0 and 1, the mask fields 0 without a mask:
name (the Unicode name where the record has one, else the Pascal name from
Mac Roman; surrogate pairs joined, cut at the first NUL), kind (psd-tools'
kind: pixel, group, type, smartobject, shape, an adjustment or fill class
name; "group_end" for the divider that closes a group), visible, opacity,
fill_opacity, blend (the group's divider blend key for groups), clipping,
left, top, right, bottom, parent (the index of the enclosing group's
record, or -1; for a group's closing divider, that group's record), has_mask with mask_left, mask_top, mask_right, mask_bottom,
mask_default_colour and mask_flags, and layer_id (0 when there is none).
"""
import sys

from psd_tools import PSDImage
from psd_tools.constants import Tag

FILLS = {"solidcolorfill", "gradientfill", "patternfill"}


def clean_name(name):
    # psd-tools keeps UTF-16 code units as characters: join surrogate pairs.
    text = name.encode("utf-16-be", "surrogatepass").decode("utf-16-be", "replace")
    return text.split("\x00", 1)[0]


def record_name(record):
    return record.tagged_blocks.get_data(Tag.UNICODE_LAYER_NAME, record.name)


def describe(path):
    psd = PSDImage.open(path)
    records = [record for record, _ in psd._record._iter_layers()]
    index_of = {id(record): i for i, record in enumerate(records)}
    layer_of = {}
    for layer in psd.descendants():
        if layer._record is not None:
            layer_of[id(layer._record)] = layer
    # The divider that closes a group in the tree (stored first, in file
    # order) belongs to the group whose record comes after it.
    closing_group = {}
    open_dividers = []
    for i, record in enumerate(records):
        blocks = record.tagged_blocks
        divider = blocks.get_data(Tag.SECTION_DIVIDER_SETTING, None)
        divider = blocks.get_data(Tag.NESTED_SECTION_DIVIDER_SETTING, divider)
        if divider is None:
            continue
        if int(divider.kind) == 3:
            open_dividers.append(i)
        elif int(divider.kind) in (1, 2) and open_dividers:
            closing_group[open_dividers.pop()] = i
    out = []
    for i, record in enumerate(records):
        layer = layer_of.get(id(record))
        blocks = record.tagged_blocks
        divider = blocks.get_data(Tag.SECTION_DIVIDER_SETTING, None)
        divider = blocks.get_data(Tag.NESTED_SECTION_DIVIDER_SETTING, divider)
        if layer is None:
            kind = "group_end" if divider is not None and int(divider.kind) == 3 else "none"
        else:
            kind = layer.kind
            if kind in FILLS:
                kind = "fill"
        parent = -1
        if layer is not None and layer.parent is not None and layer.parent is not psd:
            parent = index_of.get(id(layer.parent._record), -1)
        elif layer is None:
            parent = closing_group.get(i, -1)
        blend = record.blend_mode.value
        if layer is not None and layer.kind == "group" and divider is not None and divider.blend_mode is not None:
            blend = divider.blend_mode.value
        mask = record.mask_data
        entry = {
            "name": clean_name(layer.name if layer is not None else record_name(record)),
            "kind": kind,
            "visible": bool(record.flags.visible),
            "opacity": int(record.opacity),
            "fill_opacity": int(blocks.get_data(Tag.BLEND_FILL_OPACITY, 255)),
            "blend": blend.decode("latin-1"),
            "clipping": int(record.clipping) != 0,
            "left": record.left, "top": record.top, "right": record.right, "bottom": record.bottom,
            "parent": parent,
            "has_mask": mask is not None,
            "layer_id": int(blocks.get_data(Tag.LAYER_ID, 0)),
        }
        if mask is not None:
            entry.update({
                "mask_left": mask.left, "mask_top": mask.top, "mask_right": mask.right,
                "mask_bottom": mask.bottom, "mask_default_colour": int(mask.background_color),
                "mask_flags": int(mask.flags.pos_relative_to_layer) | int(mask.flags.mask_disabled) << 1 |
                int(mask.flags.invert_mask) << 2 | int(mask.flags.user_mask_from_render) << 3,
            })
        out.append(entry)
    return out


FIELDS = ("name", "kind", "visible", "opacity", "fill_opacity", "blend", "clipping", "left", "top", "right",
          "bottom", "parent", "has_mask", "mask_left", "mask_top", "mask_right", "mask_bottom",
          "mask_default_colour", "mask_flags", "layer_id")


def field_text(name, value):
    if name == "name":
        return value.encode("utf-8").hex() or "-"
    if name == "blend":
        return value.encode("latin-1").hex()
    if isinstance(value, bool):
        return str(int(value))
    return str(value)


def main(paths):
    out = sys.stdout
    for n, path in enumerate(paths):
        try:
            layers = describe(path)
        except Exception as error:  # a file psd-tools cannot read
            message = ("%s: %s" % (type(error).__name__, error)).replace("\n", " ")
            out.write("file\t%d\terror\t%s\n" % (n, message))
            continue
        out.write("file\t%d\tok\n" % n)
        for layer in layers:
            out.write("layer\t" + "\t".join(field_text(f, layer.get(f, 0)) for f in FIELDS) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
