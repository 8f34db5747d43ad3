#!/usr/bin/python3
"""Renders every PSD and PSB file with layers and a real merged image under the
folders given, and compares each render with the file's merged image (the
writing application's own rendering of its layers): ours, and psd-tools'
composite() of the same file, in the same run. Prints per file the largest
difference, the mean absolute difference and the share of pixels within 2
levels (of 255, every channel, the colour laid over white as the merged image
stores it, and its transparency where it has one), then a summary.

    scripts/compare-render.py [--build DIR] FOLDER...
    scripts/compare-render.py --listing FILE OUT   (writes the layer listing only)

Our render runs in DIR/bench/render_compare (default build). It is handed the
layer records and decoded channels as a listing; until the document reader
is in main, psd-tools parses the file and decodes the channels for it (the
compositing, the comparison and the figures are ours alone).
"""
import argparse
import logging
import os
import subprocess
import sys
import tempfile
import warnings

warnings.filterwarnings("ignore")
logging.disable(logging.CRITICAL)

import numpy as np
from psd_tools import PSDImage
from psd_tools.composite import composite

BOUND = 99.5


def has_real_merged(p):
    info = p._record.image_resources.get_data(1057)
    return bool(info.has_composite) if info is not None else True


ADJ = {b'levl', b'curv', b'brit', b'blnc', b'hue ', b'hue2', b'selc', b'mixr', b'grdm', b'phfl', b'expA', b'vibA', b'thrs', b'nvrt', b'post', b'blwh', b'clrL', b'CgEd'}
FILL = {b'SoCo', b'GdFl', b'PtFl'}
def kindof(r):
    keys = set(bytes(getattr(k, 'value', k)) for k in r.tagged_blocks.keys())
    if b'lsct' in keys or b'lsdk' in keys:
        k = b'lsct' if b'lsct' in keys else b'lsdk'
        kind = int(r.tagged_blocks[k].data.kind)
        if kind in (1, 2): return 'groupstart'
        if kind == 3: return 'groupend'
    if keys & ADJ: return 'adjustment'
    if b'TySh' in keys or b'tySh' in keys: return 'text'
    if keys & {b'SoLd', b'SoLE', b'PlLd'}: return 'smart'
    if (b'vmsk' in keys or b'vsms' in keys) and (b'vogk' in keys or keys & FILL): return 'shape'
    if keys & FILL: return 'fill'
    return 'pixel'
def write_listing(p, out):
    h = p._record.header
    li = p._record.layer_and_mask_information.layer_info
    res = p._record.image_resources
    real = has_real_merged(p)
    blob = bytearray()
    layers = []
    recs = li.layer_records if li is not None else []
    for i, r in enumerate(recs):
        keys = [bytes(getattr(k, 'value', k)).decode('latin1') for k in r.tagged_blocks.keys()]
        d = dict(rect=[r.top, r.left, r.bottom, r.right], blend=bytes(r.blend_mode.value).decode('latin1'),
                 opacity=r.opacity, clipping=int(r.clipping.value if hasattr(r.clipping, 'value') else r.clipping),
                 flags=(2 if not r.flags.visible else 0), kind=kindof(r), tags=keys, name=r.name)
        tb = r.tagged_blocks
        d['fill'] = int(tb.get_data(b'iOpa', 255)) if b'iOpa' in tb else 255
        d['clbl'] = int(bool(tb.get_data(b'clbl'))) if b'clbl' in tb else 1
        for k in (b'lsct', b'lsdk'):
            if k in tb:
                s = tb[k].data
                d['sectionType'] = int(s.kind)
                if s.blend_mode is not None: d['sectionKey'] = bytes(s.blend_mode.value).decode('latin1')
        m = r.mask_data
        if m is not None:
            md = dict(rect=[m.top, m.left, m.bottom, m.right], default=m.background_color,
                      flags=(1 if m.flags.pos_relative_to_layer else 0) | (2 if m.flags.mask_disabled else 0) | (4 if m.flags.invert_mask else 0) | (8 if m.flags.user_mask_from_render else 0))
            if m.real_top is not None:
                md['real'] = dict(rect=[m.real_top, m.real_left, m.real_bottom, m.real_right], default=m.real_background_color)
            if m.parameters is not None and m.parameters.user_mask_density is not None:
                md['density'] = m.parameters.user_mask_density
            d['mask'] = md
        br = r.blending_ranges
        if br is not None and br.composite_ranges:
            def four(sd):
                b, w = sd
                return [b >> 8, b & 255, w >> 8, w & 255]
            src = [four(br.composite_ranges[0])]; dst = [four(br.composite_ranges[1])]
            for c in br.channel_ranges:
                src.append(four(c[0])); dst.append(four(c[1]))
            d['ranges'] = dict(source=src, destination=dst)
        chans = []
        for ci, cd in zip(r.channel_info, li.channel_image_data[i]):
            cid = int(ci.id)
            if cid == -2:
                rect = [m.top, m.left, m.bottom, m.right] if m else [0, 0, 0, 0]
            elif cid == -3:
                rect = [m.real_top, m.real_left, m.real_bottom, m.real_right] if m and m.real_top is not None else [0,0,0,0]
            else:
                rect = [r.top, r.left, r.bottom, r.right]
            w, hh = rect[3] - rect[1], rect[2] - rect[0]
            data = b''
            if w > 0 and hh > 0:
                data = cd.get_data(w, hh, h.depth, h.version)
            chans.append(dict(id=cid, width=max(w, 0), height=max(hh, 0), offset=len(blob), length=len(data)))
            blob += data
        d['channels'] = chans
        layers.append(d)
    merged = p._record.image_data.get_data(h, split=True)
    mo = []
    for plane in merged:
        mo.append(dict(offset=len(blob), length=len(plane)))
        blob += plane
    lines = ['doc %d %d %d %d %d %d %d %d %d' % (h.width, h.height, h.depth, int(h.color_mode), h.channels, int(real),
             int(li is not None and li.layer_count < 0), len(layers), len(mo))]
    for d in layers:
        m = d.get('mask'); rl = m.get('real') if m else None
        rg = d.get('ranges')
        eff = int(any(t in ('lfx2', 'lrFX', 'lmfx') for t in d['tags']))
        kinds = ['pixel','groupstart','groupend','adjustment','fill','text','smart','shape']
        vals = [*d['rect'], d['blend'].replace(' ', '_'), d['opacity'], d['clipping'], d['flags'], d['fill'], d['clbl'],
            d.get('sectionType', -1), d.get('sectionKey', '....').replace(' ', '_'), kinds.index(d['kind']), eff,
            1 if m else 0, *(m['rect'] if m else [0,0,0,0]), m['default'] if m else 0, m['flags'] if m else 0,
            1 if rl else 0, *(rl['rect'] if rl else [0,0,0,0]), rl['default'] if rl else 0, m.get('density', 255) if m else 255,
            len(rg['source']) if rg else 0, len(d['channels'])]
        lines.append('layer ' + ' '.join(str(v) for v in vals))
        if rg:
            for s_, d_ in zip(rg['source'], rg['destination']):
                lines.append('range %d %d %d %d %d %d %d %d' % (*s_, *d_))
        for c in d['channels']:
            lines.append('chan %d %d %d %d %d' % (c['id'], c['width'], c['height'], c['offset'], c['length']))
    for q in mo:
        lines.append('merged %d %d' % (q['offset'], q['length']))
    lines.append('data')
    with open(out, 'wb') as f:
        f.write(('\n'.join(lines) + '\n').encode()); f.write(blob)


def stored_merged(p):
    h = p._record.header
    planes = p._record.image_data.get_data(h, split=True)
    dtype = {8: ">u1", 16: ">u2", 32: ">f4"}[h.depth]
    scale = {8: 1.0, 16: 1 / 257.0, 32: 255.0}[h.depth]
    return [np.frombuffer(q, dtype).reshape(h.height, h.width).astype(np.float64) * scale for q in planes]


def compare_psd_tools(p, colours, with_alpha):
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


COLOURS = {1: 1, 3: 3, 4: 4, 8: 1}


def candidates(folders):
    for folder in folders:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                if name.lower().endswith((".psd", ".psb")):
                    yield os.path.join(root, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--listing", action="store_true", help="write the listing of FOLDER (a file) to the second path")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    if args.listing:
        write_listing(PSDImage.open(args.folders[0]), args.folders[1])
        return
    tool = os.path.join(args.build, "bench", "render_compare")
    rows = []
    print("%-72s %7s %8s %8s   %7s %8s %8s  %s" % ("file", "max", "mean", "<=2 %", "max", "mean", "<=2 %", "skipped"))
    print("%-72s %25s   %25s" % ("", "--- psdfilter ---", "--- psd-tools ---"))
    for path in candidates(args.folders):
        try:
            p = PSDImage.open(path)
            info = p._record.layer_and_mask_information.layer_info
            if info is None or not info.layer_records or not has_real_merged(p):
                continue
            if p.color_mode not in COLOURS:
                continue
        except Exception:
            continue
        colours = COLOURS[int(p.color_mode)]
        with_alpha = info.layer_count < 0 and p.channels > colours
        name = os.path.relpath(path, args.folders[0]) if len(args.folders) == 1 else path
        with tempfile.NamedTemporaryFile(suffix=".layers") as listing:
            try:
                write_listing(p, listing.name)
                out = subprocess.run([tool, listing.name], capture_output=True, text=True, timeout=600).stdout.split()
                ours = tuple(float(v) for v in out[:3]) + (int(out[3]),) if len(out) == 4 else None
            except Exception:
                ours = None
        try:
            theirs = compare_psd_tools(p, colours, with_alpha)
        except Exception:
            theirs = None
        fmt = lambda r: "%7.1f %8.3f %8.3f" % r[:3] if r else "%25s" % "error"
        print("%-72s %s   %s  %s" % (name[:72], fmt(ours), fmt(theirs), ("%#x" % ours[3]) if ours else ""))
        rows.append((name, ours, theirs))
    def summary(i, label):
        done = [r[i] for r in rows if r[i]]
        within = sum(1 for r in done if r[2] >= BOUND)
        mean = np.mean([r[1] for r in done]) if done else float("nan")
        print("%-10s files rendered %d of %d, within 2 levels on >= %.1f %% of pixels: %d, mean of mean differences %.3f"
              % (label, len(done), len(rows), BOUND, within, mean))
    print()
    summary(1, "psdfilter")
    summary(2, "psd-tools")
    drawable = [r for r in rows if r[1] and r[1][3] == 0]
    print("files with only what psdfilter draws (nothing skipped): %d; within the bound: %d"
          % (len(drawable), sum(1 for r in drawable if r[1][2] >= BOUND)))


if __name__ == "__main__":
    main()
