#!/usr/bin/python3
"""Checks the psdfilter tool against independent peers.

    cli_peers.py BINARY WORKDIR CHECK [CORPUS]

CHECK is one of
  decode-corpus  decode every corpus file; pixels equal psd-tools' and
                 ImageMagick's merged image where both can read it
  encode         encode the sample PNGs with layers; psd-tools, ImageMagick
                 (and GIMP when present) see the same pixels and layers
  extract        extract layered files; every layer PNG equals psd-tools'
                 layer pixels
  html           extract's index.html in headless Chromium is not blank

Prints one line per problem and exits 1 when there is any; exits 77 when a
peer it needs is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "samples")
CONVERT = "/usr/bin/convert"

problems = []


def problem(text):
    problems.append(text)
    print(text)


try:
    import numpy as np
    from PIL import Image
    from psd_tools import PSDImage
except ImportError as error:  # pragma: no cover
    print("peer missing: %s" % error)
    sys.exit(77)


def run(binary, *args):
    result = subprocess.run([binary] + list(args), capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


def png_pixels(path, mode=None):
    image = Image.open(path)
    image.load()
    if mode:
        image = image.convert(mode)
    return image


def as_array(image):
    return np.asarray(image)


def read_png16(path):
    """A non-interlaced gray, gray-alpha, RGB or RGBA PNG as an array of its
    samples at their stored depth (Pillow reads 16-bit colour as 8 bits)."""
    import struct
    import zlib
    data = open(path, "rb").read()
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    samples = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    bpp = samples * depth // 8
    stride = width * bpp
    raw = zlib.decompress(idat)
    out = np.zeros((height, stride), dtype=np.int64)
    previous = np.zeros(stride, dtype=np.int64)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = np.frombuffer(raw, dtype=np.uint8, count=stride, offset=y * (stride + 1) + 1).astype(np.int64)
        if kind == 2:
            row = (row + previous) & 0xFF
        elif kind in (1, 3, 4):
            result = row.copy()
            for x in range(stride):
                left = result[x - bpp] if x >= bpp else 0
                up = previous[x]
                if kind == 1:
                    result[x] = (row[x] + left) & 0xFF
                elif kind == 3:
                    result[x] = (row[x] + (left + up) // 2) & 0xFF
                else:
                    corner = previous[x - bpp] if x >= bpp else 0
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                    result[x] = (row[x] + predictor) & 0xFF
            row = result
        out[y] = row
        previous = row
    if depth == 16:
        out = out[:, 0::2] * 256 + out[:, 1::2]
    return out.reshape(height, width, samples) if samples > 1 else out.reshape(height, width)


def magick_png(psd, frame, out, depth=8, gray=None):
    """ImageMagick's frame `frame` of the PSD as a PNG, or None. At 16 bits
    the PNG's colour type is fixed (gray or RGB), since ImageMagick would
    otherwise pick the smallest that holds the pixels."""
    options = ["-depth", str(depth)]
    if depth == 16:
        options += ["-define", "png:bit-depth=16", "-define", "png:color-type=%d" % (0 if gray else 2)]
    result = subprocess.run([CONVERT, "%s[%d]" % (psd, frame)] + options + [out], capture_output=True)
    return out if result.returncode == 0 and os.path.exists(out) else None


# ------------------------------------------------------------------ decode


def catalog(corpus):
    with open(os.path.join(corpus, "catalog.tsv")) as handle:
        lines = handle.read().splitlines()
    names = lines[0].split("\t")
    return [dict(zip(names, line.split("\t"))) for line in lines[1:] if line]


# Files where a peer is known to show something else than the merged image
# data, each checked by hand.
PEER_EXCEPTIONS = {
    ("psd-tools/tests__psd_files__2layer_8ele_tblocks.psd", "ImageMagick"):
        "ImageMagick draws the layers (black); the merged image data is raw FF FF FF, white",
}


def over_white(image):
    """A peer's RGBA merged image laid over white, as the file stores it."""
    if image.mode in ("P", "L", "RGB") and "transparency" in image.info or image.mode == "PA":
        image = image.convert("RGBA")
    if image.mode not in ("RGBA", "LA"):
        return image
    rgba = image.convert("RGBA")
    white = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
    return Image.alpha_composite(white, rgba)


def compare(label, ours, theirs, tolerance=0):
    if ours.shape != theirs.shape:
        problem("%s: shape %s, peer %s" % (label, ours.shape, theirs.shape))
        return False
    difference = np.abs(ours.astype(np.int64) - theirs.astype(np.int64))
    if difference.max() > tolerance:
        count = int((difference > tolerance).sum())
        problem("%s: %d samples differ (largest difference %d)" % (label, count, int(difference.max())))
        return False
    return True


def open_psd(path):
    """psd-tools' reading of the file, or None when psd-tools cannot read it."""
    try:
        return PSDImage.open(path)
    except Exception:  # psd-tools refuses some files that other readers take
        return None


def check_decode_corpus(binary, work, corpus):
    compared = 0
    for row in catalog(corpus):
        path = os.path.join(corpus, row["path"])
        name = row["path"]
        out = os.path.join(work, "decoded.png")
        if os.path.exists(out):
            os.remove(out)
        status, _, err = run(binary, "decode", path, out)
        # 32-bit RGB: the filter reports 96 bits a pixel, which the tool
        # does not decode at; 32-bit gray comes out at 8 bits.
        unsupported = row["mode"] == "7" or (row["depth"] == "32" and row["mode"] == "3") or \
            (row["mode"] == "4" and int(row["channels"]) > 5)
        refused = unsupported or "crash-" in row["path"]
        if refused:
            lines = err.strip().splitlines()
            if status == 0:
                # A damaged file may still hold a readable merged image.
                if unsupported:
                    problem("%s: decoded a file it cannot read" % name)
            elif len(lines) != 1 or not lines[0].startswith(path + ": "):
                problem("%s: refusal is not one line naming the file: %r" % (name, err))
            if status != 0 and os.path.exists(out):
                problem("%s: refusal left an output file" % name)
            continue
        if status != 0:
            problem("%s: decode failed: %s" % (name, err.strip()))
            continue
        mode, depth = row["mode"], int(row["depth"])
        if mode in ("4", "9"):
            ours = png_pixels(out)
            # CMYK and Lab go through colour conversions that differ between
            # readers; the size must agree.
            peer = open_psd(path)
            if peer is not None and ours.size != (peer.width, peer.height):
                problem("%s: size %s, psd-tools %s" % (name, ours.size, (peer.width, peer.height)))
            continue
        peer_mode = "L" if mode in ("0", "1", "8") else "RGB"
        if depth == 32:
            # Floats, linear light, delivered as value x 255, clamped.
            ours_array = as_array(png_pixels(out, peer_mode)).astype(np.int64)
            peer = open_psd(path)
            if peer is not None:
                theirs = np.floor(np.clip(peer.numpy("color"), 0, 1) * 255).astype(np.int64)
                if theirs.ndim == 3:
                    theirs = theirs[:, :, 0]
                compare(name + " (psd-tools, 32 bits)", ours_array, theirs, tolerance=1)
            compared += 1
            continue
        if depth == 16:
            ours_array = read_png16(out)
            if ours_array.ndim == 3:
                ours_array = ours_array[:, :, :3]
            peer = open_psd(path)
            if peer is not None:
                theirs = np.rint(peer.numpy("color") * 65535).astype(np.int64)
                if theirs.ndim == 3 and theirs.shape[2] == 1:
                    theirs = theirs[:, :, 0]
                if theirs.ndim == 3:
                    theirs = theirs[:, :, :3]
                compare(name + " (psd-tools, 16 bits)", ours_array, theirs, tolerance=1)
            magick = magick_png(path, 0, os.path.join(work, "magick.png"), depth=16, gray=ours_array.ndim == 2)
            # ImageMagick draws the layers in place of the merged image of
            # files that keep their layers in a tagged block (16 and 32 bits);
            # there psd-tools, which reads the merged image, is the peer.
            if magick and row["layer_source"] not in ("Lr16", "Lr32"):
                theirs = read_png16(magick)
                if theirs.ndim == 3 and ours_array.ndim == 2:
                    theirs = theirs[:, :, 0]
                elif theirs.ndim == 3:
                    theirs = theirs[:, :, :3]
                elif ours_array.ndim == 3:
                    theirs = np.stack([theirs] * 3, axis=2)
                compare(name + " (ImageMagick, 16 bits)", ours_array, theirs)
            compared += 1
            continue
        ours_array = as_array(png_pixels(out, peer_mode))
        # Peers take a fourth channel as transparency and remove the white
        # the colours were blended with; laid over white again they match
        # the stored colours within rounding.
        psd = open_psd(path)
        peer = psd.topil() if psd is not None else None
        if peer is not None:
            tolerance = 2 if peer.mode in ("RGBA", "LA") else 0
            compare(name + " (psd-tools)", ours_array, as_array(over_white(peer).convert(peer_mode)), tolerance)
        magick = magick_png(path, 0, os.path.join(work, "magick.png"))
        if magick and (name, "ImageMagick") not in PEER_EXCEPTIONS:
            raw = png_pixels(magick)
            tolerance = 2 if raw.mode in ("RGBA", "LA", "PA") or "transparency" in raw.info else 0
            compare(name + " (ImageMagick)", ours_array, as_array(over_white(raw).convert(peer_mode)), tolerance)
        compared += 1
    if compared == 0:
        problem("no corpus file was compared")


# ------------------------------------------------------------------ encode

LAYERS = [
    ("sun.png", 104, 8, 255, "Sun", "norm"),
    ("boat.png", 30, 78, 255, "Boat", "norm"),
    ("label.png", 20, 40, 204, "Label", "mul"),
]


def encode_sample(binary, work):
    out = os.path.join(work, "poster.psd")
    args = ["encode", os.path.join(SAMPLES, "background.png"), out]
    for file, x, y, opacity, name, blend in LAYERS:
        args += ["--layer", "%s,%d,%d,%d,%s,%s" % (os.path.join(SAMPLES, file), x, y, opacity, name, blend)]
    status, _, err = run(binary, *args)
    if status != 0:
        problem("encode failed: %s" % err.strip())
        return None
    return out


def expected_layer(file):
    """The layer's pixels as the encoder stores them: RGB plus alpha."""
    return as_array(png_pixels(os.path.join(SAMPLES, file), "RGBA"))


def check_encode(binary, work):
    out = encode_sample(binary, work)
    if not out:
        return
    background = as_array(png_pixels(os.path.join(SAMPLES, "background.png"), "RGB"))

    psd = PSDImage.open(out)
    if (psd.width, psd.height) != (160, 120):
        problem("psd-tools: size %s" % ((psd.width, psd.height),))
    compare("psd-tools merged image", as_array(psd.topil().convert("RGB")), background)
    layers = list(psd)
    if len(layers) != len(LAYERS):
        problem("psd-tools: %d layers, expected %d" % (len(layers), len(LAYERS)))
    for layer, (file, x, y, opacity, name, blend) in zip(layers, LAYERS):
        expected = expected_layer(file)
        h, w = expected.shape[:2]
        if layer.name.rstrip("\0") != name:
            problem("psd-tools: layer name %r, expected %r" % (layer.name, name))
        if tuple(layer.bbox) != (x, y, x + w, y + h):
            problem("psd-tools: layer %s at %s, expected %s" % (name, layer.bbox, (x, y, x + w, y + h)))
        if layer.opacity != opacity:
            problem("psd-tools: layer %s opacity %d, expected %d" % (name, layer.opacity, opacity))
        key = layer._record.blend_mode.value if hasattr(layer, "_record") else None
        if key is not None and key.decode("latin-1").rstrip() != blend:
            problem("psd-tools: layer %s blend %r, expected %r" % (name, key, blend))
        compare("psd-tools layer %s" % name, as_array(layer.topil().convert("RGBA")), expected)

    magick = magick_png(out, 0, os.path.join(work, "magick-merged.png"))
    if not magick:
        problem("ImageMagick cannot read the encoded file")
    else:
        compare("ImageMagick merged image", as_array(png_pixels(magick, "RGB")), background)
        frames = subprocess.run(["/usr/bin/identify", out], capture_output=True, text=True).stdout.splitlines()
        if len(frames) != 1 + len(LAYERS):
            problem("ImageMagick: %d frames, expected %d" % (len(frames), 1 + len(LAYERS)))
        for index, (file, x, y, opacity, name, blend) in enumerate(LAYERS):
            frame = magick_png(out, index + 1, os.path.join(work, "magick-layer.png"))
            if not frame:
                problem("ImageMagick cannot read layer %s of the encoded file" % name)
            else:
                # ImageMagick folds the layer's opacity into its alpha.
                expected = expected_layer(file).astype(np.int64)
                expected[:, :, 3] = (expected[:, :, 3] * opacity + 127) // 255
                ours = as_array(png_pixels(frame, "RGBA")).astype(np.int64)
                visible = expected[:, :, 3] > 0
                compare("ImageMagick layer %s colours" % name, ours[visible][:, :3], expected[visible][:, :3])
                compare("ImageMagick layer %s alpha" % name, ours[:, :, 3], expected[:, :, 3], tolerance=1)

    check_gimp(out, work)


def check_gimp(psd, work):
    gimp = shutil.which("gimp-console") or ("/usr/bin/gimp" if os.path.exists("/usr/bin/gimp") else None)
    if not gimp:
        return
    flat = os.path.join(work, "gimp-layers.txt")
    script = """
(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "%(psd)s" "%(psd)s")))
       (layers (gimp-image-get-layers image))
       (count (car layers))
       (ids (cadr layers))
       (port (open-output-file "%(flat)s")))
  (display (car (gimp-image-width image)) port) (newline port)
  (display (car (gimp-image-height image)) port) (newline port)
  (let loop ((i 0))
    (when (< i count)
      (let ((layer (vector-ref ids i)))
        (display (car (gimp-item-get-name layer)) port) (display "," port)
        (display (car (gimp-drawable-width layer)) port) (display "," port)
        (display (car (gimp-drawable-height layer)) port) (display "," port)
        (display (car (gimp-drawable-offsets layer)) port) (display "," port)
        (display (cadr (gimp-drawable-offsets layer)) port) (newline port))
      (loop (+ i 1))))
  (close-output-port port))
(gimp-quit 0)
""" % {"psd": psd, "flat": flat}
    env = dict(os.environ, HOME=tempfile.mkdtemp(dir=work))
    try:
        subprocess.run([gimp, "-i", "-d", "-f", "-n", "-b", script], capture_output=True, timeout=120, env=env)
    except subprocess.TimeoutExpired:
        problem("GIMP did not finish")
        return
    if not os.path.exists(flat):
        problem("GIMP could not load the encoded file")
        return
    lines = open(flat).read().split()
    if lines[:2] != ["160", "120"]:
        problem("GIMP: size %s" % lines[:2])
    seen = sorted(lines[2:])
    # GIMP shows the layers (top first), not the merged image.
    expected = []
    for file, x, y, _, name, _ in LAYERS:
        h, w = expected_layer(file).shape[:2]
        expected.append("%s,%d,%d,%d,%d" % (name, w, h, x, y))
    if seen != sorted(expected):
        problem("GIMP: layers %s, expected %s" % (seen, sorted(expected)))


# ------------------------------------------------------------------ extract


def compare_extracted(label, folder, psd_path):
    with open(os.path.join(folder, "manifest.json")) as handle:
        manifest = json.load(handle)
    psd = open_psd(psd_path)
    if psd is None:
        return 0
    peers = list(psd.descendants()) if hasattr(psd, "descendants") else list(psd)
    # psd-tools lists group ends out; take the layers in file order by their records.
    records = psd._record.layer_and_mask_information.layer_info.layer_records
    by_record = {}
    for layer in peers:
        try:
            by_record[id(layer._record)] = layer
        except AttributeError:
            pass
    if len(manifest["layers"]) != len(records):
        problem("%s: manifest lists %d layers, the file has %d" % (label, len(manifest["layers"]), len(records)))
        return 0
    checked = 0
    for entry, record in zip(manifest["layers"], records):
        peer = by_record.get(id(record))
        if entry["file"] is None:
            continue
        if peer is None:
            continue
        image = peer.topil()
        if image is None:
            continue
        if entry["name"] != peer.name:
            problem("%s layer %d: name %r, psd-tools %r" % (label, entry["index"], entry["name"], peer.name))
        if (entry["left"], entry["top"], entry["right"], entry["bottom"]) != tuple(peer.bbox) and peer.bbox != (0, 0, 0, 0):
            problem("%s layer %d: rectangle %s, psd-tools %s" % (label, entry["index"],
                    (entry["left"], entry["top"], entry["right"], entry["bottom"]), peer.bbox))
        ours = png_pixels(os.path.join(folder, entry["file"]))
        mode = "RGBA" if image.mode in ("RGBA", "LA") else ("RGB" if image.mode != "L" else "L")
        if image.mode == "LA":
            mode = "LA"
        compare("%s layer %d" % (label, entry["index"]), as_array(ours.convert(mode)), as_array(image.convert(mode)))
        checked += 1
    return checked


def check_extract(binary, work, corpus):
    out = encode_sample(binary, work)
    if out:
        folder = os.path.join(work, "poster-layers")
        status, _, err = run(binary, "extract", out, folder)
        if status != 0:
            problem("extract failed: %s" % err.strip())
        else:
            expected = {"merged.png", "manifest.json", "index.html", "layer-000.png", "layer-001.png", "layer-002.png"}
            if set(os.listdir(folder)) != expected:
                problem("extract wrote %s" % sorted(os.listdir(folder)))
            # psd-tools reads every layer of the file the tool wrote itself.
            checked = compare_extracted("poster.psd", folder, out)
            if checked != len(LAYERS):
                problem("poster.psd: %d of %d layers compared with psd-tools" % (checked, len(LAYERS)))
    if not corpus:
        return
    checked = 0
    for row in catalog(corpus):
        if row["version"] != "1" or row["mode"] not in ("1", "3") or row["depth"] != "8":
            continue
        if row["layer_source"] != "LayerInfo" or "crash-" in row["path"]:
            continue
        path = os.path.join(corpus, row["path"])
        folder = os.path.join(work, "extract-" + os.path.basename(path))
        status, _, err = run(binary, "extract", path, folder)
        if status != 0:
            problem("%s: extract failed: %s" % (row["path"], err.strip()))
            if os.path.exists(folder):
                problem("%s: failed extract left %s" % (row["path"], folder))
            continue
        checked += compare_extracted(row["path"], folder, path)
    if checked == 0:
        problem("no corpus layer was compared")


# ------------------------------------------------------------------ html


def check_html(binary, work):
    out = encode_sample(binary, work)
    if not out:
        return
    folder = os.path.join(work, "html")
    status, _, err = run(binary, "extract", out, folder)
    if status != 0:
        problem("extract failed: %s" % err.strip())
        return
    chromium = "/usr/bin/chromium"
    if not os.path.exists(chromium):
        print("peer missing: chromium")
        sys.exit(77)
    shot = os.path.join(work, "shot.png")
    args = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp(dir=work),
            "--screenshot=" + shot, "--window-size=640,480"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args.append("file://" + os.path.join(folder, "index.html"))
    try:
        subprocess.run(args, capture_output=True, timeout=90)
    except subprocess.TimeoutExpired:
        problem("Chromium did not finish")
        return
    if not os.path.exists(shot):
        problem("Chromium made no screenshot")
        return
    pixels = as_array(png_pixels(shot, "RGB")).reshape(-1, 3)
    colours = len(np.unique(pixels, axis=0))
    # The stage shows the merged image's gradient and the layers: far more
    # colours than a blank page or a page of text.
    if colours < 200:
        problem("the screenshot looks blank: %d colours" % colours)
    # The sun layer is drawn at its place over the merged image: strong
    # yellow pixels are on the page.
    yellow = ((pixels[:, 0] > 230) & (pixels[:, 1] > 180) & (pixels[:, 2] < 90)).sum()
    if yellow < 50:
        problem("the sun layer is not visible in the screenshot (%d yellow pixels)" % yellow)


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    binary, work, check = sys.argv[1], sys.argv[2], sys.argv[3]
    corpus = sys.argv[4] if len(sys.argv) > 4 else None
    os.makedirs(work, exist_ok=True)
    if check == "decode-corpus":
        check_decode_corpus(binary, work, corpus)
    elif check == "encode":
        check_encode(binary, work)
    elif check == "extract":
        check_extract(binary, work, corpus)
    elif check == "html":
        check_html(binary, work)
    else:
        print("unknown check " + check)
        return 2
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
