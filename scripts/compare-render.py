#!/usr/bin/python3
"""Renders every PSD and PSB file with layers and a real merged image under the
folders given, and compares each render with the file's merged image (the
writing application's own rendering of its layers): ours, and psd-tools'
composite() of the same file, in the same run. Prints per file the largest
difference, the mean absolute difference and the share of pixels within 2
levels (of 255, every channel, the colour laid over white as the merged image
stores it, and its transparency where it has one), then a summary by class of
file: the files within 2 levels on at least 99.5 % of their pixels, and the
mean of the files' mean differences, ours beside psd-tools'.

    scripts/compare-render.py [--build DIR] [--markdown] FOLDER...

--markdown prints the tables as Markdown, with the files' whole names.

A file's class comes from its visible layers, as psd-tools reads them: with
layer effects (any enabled), else with adjustment layers and fill layers,
with adjustment layers, with fill layers (solid colour, gradient, pattern),
else plain (pixels, groups, masks, shapes).

Our side is DIR/bench/render_compare (default build): the library opens the
file, renders its layers and decodes its merged image, and decides which
files have something to compare. psd-tools reads, composites and decodes the
same file on its own for its column.
"""
import argparse
import logging
import os
import subprocess
import warnings

warnings.filterwarnings("ignore")
logging.disable(logging.CRITICAL)

import numpy as np

BOUND = 99.5

CLASSES = [
    ("plain", "only pixels, groups, masks, shapes"),
    ("fills", "with fill layers"),
    ("adjustments", "with adjustment layers"),
    ("adjustments+fills", "with adjustments and fills"),
    ("effects", "with layer effects"),
]

FILL_KINDS = {"solidcolorfill", "gradientfill", "patternfill"}
NOT_ADJUSTMENTS = {"pixel", "group", "type", "shape", "smartobject", "psdimage"} | FILL_KINDS


def stored_merged(p):
    h = p._record.header
    planes = p._record.image_data.get_data(h, split=True)
    dtype = {8: ">u1", 16: ">u2", 32: ">f4"}[h.depth]
    scale = {8: 1.0, 16: 1 / 257.0, 32: 255.0}[h.depth]
    return [np.clip(np.frombuffer(q, dtype).reshape(h.height, h.width).astype(np.float64) * scale, 0, 255)
            for q in planes]


def class_of(path):
    """The file's class, from its visible layers; None when psd-tools cannot read it."""
    from psd_tools import PSDImage
    try:
        p = PSDImage.open(path)
        effects = adjustments = fills = False
        for layer in p.descendants():
            if not layer.is_visible():
                continue
            if layer.kind in FILL_KINDS:
                fills = True
            elif layer.kind not in NOT_ADJUSTMENTS:
                adjustments = True
            try:
                if layer.has_effects() and any(e.enabled for e in layer.effects):
                    effects = True
            except Exception:
                effects = True
    except Exception:
        return None
    if effects:
        return "effects"
    if adjustments and fills:
        return "adjustments+fills"
    if adjustments:
        return "adjustments"
    return "fills" if fills else "plain"


def compare_psd_tools(path, colours, with_alpha):
    from psd_tools import PSDImage
    from psd_tools.composite import composite
    p = PSDImage.open(path)
    color, _, alpha = composite(p)
    merged = stored_merged(p)
    a = np.clip(alpha[..., 0].astype(np.float64), 0, 1)
    worst = np.zeros(a.shape)
    total = 0.0
    for c in range(colours):
        ours = np.clip(color[..., c] * a + (1 - a), 0, 1) * 255
        if p.depth == 8:
            ours = np.round(ours)
        d = np.abs(ours - merged[c])
        total += d.mean()
        worst = np.maximum(worst, d)
    if with_alpha:
        worst = np.maximum(worst, np.abs((np.round(a * 255) if p.depth == 8 else a * 255) - merged[colours]))
    return worst.max(), total / colours, 100.0 * (worst <= 2.0).mean()


def candidates(folders):
    for folder in folders:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                if name.lower().endswith((".psd", ".psb")):
                    yield os.path.join(root, name)


def ours(tool, path):
    """(largest, mean, within, skipped, colours, alpha), 'skip', or None for a failed render."""
    try:
        out = subprocess.run([tool, path], capture_output=True, text=True, timeout=600).stdout.split()
    except Exception:
        return None
    if not out or out[0] == "skip":
        return "skip"
    if out[0] != "ok" or len(out) != 7:
        return None
    return (float(out[1]), float(out[2]), float(out[3]), int(out[4]), int(out[5]), int(out[6]))


def summarise(rows, markdown):
    """Per class: files, and ours and psd-tools' files within the bound and mean difference."""
    def figures(done):
        if not done:
            return "- / -"
        within = sum(1 for r in done if r[2] >= BOUND)
        return "%d / %.1f" % (within, np.mean([r[1] for r in done]))

    lines = []
    for key, words in CLASSES + [("all", "all")]:
        members = [r for r in rows if key == "all" or r[3] == key]
        if not members and key != "all":
            continue
        mine = [r[1] for r in members if r[1]]
        theirs = [r[2] for r in members if r[2]]
        lines.append((words, len(members), figures(mine), figures(theirs)))
    print()
    if markdown:
        print("| files | count | psdfilter within bound / mean | psd-tools within bound / mean |")
        print("|---|--:|--:|--:|")
        for words, count, mine, theirs in lines:
            print("| %s | %d | %s | %s |" % (words, count, mine, theirs))
    else:
        print("%-36s %6s   %-22s %-22s" % ("files", "count", "psdfilter within/mean", "psd-tools within/mean"))
        for words, count, mine, theirs in lines:
            print("%-36s %6d   %-22s %-22s" % (words, count, mine, theirs))
    print("(within: files with at least %.1f %% of their pixels within 2 levels of the merged image; mean: the mean "
          "of the files' mean differences, of 255)" % BOUND)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "render_compare")
    rows = []
    if args.markdown:
        print("| file | class | psdfilter max | mean | <=2 % | psd-tools max | mean | <=2 % | skipped |")
        print("|---|---|--:|--:|--:|--:|--:|--:|--:|")
    else:
        print("%-60s %-12s %7s %8s %8s   %7s %8s %8s  %s"
              % ("file", "class", "max", "mean", "<=2 %", "max", "mean", "<=2 %", "skipped"))
        print("%-60s %-12s %25s   %25s" % ("", "", "--- psdfilter ---", "--- psd-tools ---"))
    for path in candidates(args.folders):
        mine = ours(tool, path)
        if mine == "skip":
            continue
        colours, with_alpha = (mine[4], bool(mine[5])) if mine else (None, False)
        theirs = None
        if colours:
            try:
                theirs = compare_psd_tools(path, colours, with_alpha)
            except Exception:
                theirs = None
        kind = class_of(path) or "plain"
        name = os.path.relpath(path, args.folders[0]) if len(args.folders) == 1 else path
        skipped = ("%#x" % mine[3]) if mine else ""
        if args.markdown:
            cells = lambda r: "%.1f | %.3f | %.3f" % r[:3] if r else "error | | "
            print("| %s | %s | %s | %s | %s |" % (name, kind, cells(mine), cells(theirs), skipped))
        else:
            fmt = lambda r: "%7.1f %8.3f %8.3f" % r[:3] if r else "%25s" % "error"
            print("%-60s %-12s %s   %s  %s" % (name[-60:], kind[:12], fmt(mine), fmt(theirs), skipped))
        rows.append((name, mine, theirs, kind))

    summarise(rows, args.markdown)
    drawable = [r for r in rows if r[1] and r[1][3] == 0]
    print("files with only what psdfilter draws (nothing skipped): %d; within the bound: %d"
          % (len(drawable), sum(1 for r in drawable if r[1][2] >= BOUND)))


if __name__ == "__main__":
    main()
