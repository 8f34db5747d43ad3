#!/usr/bin/python3
"""Checks the psdfilter tool against independent peers.

    cli_peers.py BINARY WORKDIR CHECK [CORPUS [FIXTURE...]]

CHECK is one of
  decode-corpus  decode every corpus file; pixels equal psd-tools' and
                 ImageMagick's merged image where both can read it
  encode         encode the sample PNGs with layers; psd-tools, ImageMagick
                 (and GIMP when present) see the same pixels and layers
  extract        extract layered files; every layer PNG equals psd-tools'
                 layer pixels
  html           extract's index.html in headless Chromium: the layers drawn
                 by the browser match the merged image shown beside them; with
                 a fixture file (as the 4th argument: a hidden layer 1 and a
                 layer 3 in group 4), the hidden layer starts unticked and is
                 not drawn, and the group's layer is listed inside the group
  names          info --json --layers gives every layer's name (the Unicode
                 name) and fields as psd-tools reads them, for the corpus and
                 the fixture files given after it
  json-schema    info --json and extract's manifest.json of every corpus file
                 (and the fixtures after it) hold to the README's tables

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


def has_alpha(image):
    return image.mode in ("RGBA", "LA")


def check_decode_corpus(binary, work, corpus):
    """Every corpus file the tool can read decodes; its pixels equal
    psd-tools' and ImageMagick's merged image where they read it. A merged
    image with transparency comes out with alpha equal to psd-tools'; a
    file without a real merged image is rendered from its layers (said on
    standard error) and only its size is compared."""
    compared = 0
    for row in catalog(corpus):
        path = os.path.join(corpus, row["path"])
        name = row["path"]
        out = os.path.join(work, "decoded.png")
        if os.path.exists(out):
            os.remove(out)
        status, _, err = run(binary, "decode", path, out)
        lines = err.strip().splitlines()
        if "crash-" in row["path"]:
            # A damaged file may still hold a readable merged image; a
            # refusal is one line naming the file and leaves nothing.
            if status != 0:
                if len(lines) != 1 or not lines[0].startswith(path + ": "):
                    problem("%s: refusal is not one line naming the file: %r" % (name, err))
                if os.path.exists(out):
                    problem("%s: refusal left an output file" % name)
            continue
        if status != 0:
            problem("%s: decode failed: %s" % (name, err.strip()))
            continue
        psd = open_psd(path)
        rendered = any("rendering it from its layers" in line for line in lines)
        if psd is not None and rendered == bool(psd.has_preview()):
            problem("%s: rendered %s, psd-tools says the file has %s merged image" %
                    (name, rendered, "a real" if psd.has_preview() else "no real"))
        ours_image = png_pixels(out)
        if psd is not None and ours_image.size != (psd.width, psd.height):
            problem("%s: size %s, psd-tools %s" % (name, ours_image.size, (psd.width, psd.height)))
            continue
        mode, depth = row["mode"], int(row["depth"])
        if rendered or mode in ("4", "7", "9"):
            # Renders are compared by the compositor's own tests; CMYK and Lab
            # go through colour conversions that differ between readers,
            # and peers read multichannel files differently.
            continue
        if psd is not None and has_alpha(ours_image):
            compare_alpha(name, out, psd, depth)
        peer_mode = "L" if mode in ("0", "1", "8") else "RGB"
        if depth >= 16:
            ours_array = read_png16(out)
            if ours_array.ndim == 3:
                ours_array = ours_array[:, :, :1 if peer_mode == "L" else 3]
                if ours_array.shape[2] == 1:
                    ours_array = ours_array[:, :, 0]
            if psd is not None:
                theirs = np.rint(np.clip(psd.numpy("color"), 0, 1) * 65535).astype(np.int64)
                if theirs.ndim == 3 and theirs.shape[2] == 1:
                    theirs = theirs[:, :, 0]
                if theirs.ndim == 3:
                    theirs = theirs[:, :, :3]
                if not has_alpha(ours_image):
                    compare(name + " (psd-tools, %d bits)" % depth, ours_array, theirs, tolerance=1)
            magick = magick_png(path, 0, os.path.join(work, "magick.png"), depth=16, gray=ours_array.ndim == 2)
            # ImageMagick draws the layers in place of the merged image of
            # files that keep their layers in a tagged block (16 and 32 bits);
            # there psd-tools, which reads the merged image, is the peer.
            if magick and depth == 16 and row["layer_source"] not in ("Lr16", "Lr32") and not has_alpha(ours_image):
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
        # Both sides laid over white, as the file stores the colours.
        ours_array = as_array(over_white(ours_image).convert(peer_mode))
        peer = psd.topil() if psd is not None else None
        if peer is not None:
            tolerance = 2 if has_alpha(peer) or has_alpha(ours_image) else 0
            compare(name + " (psd-tools)", ours_array, as_array(over_white(peer).convert(peer_mode)), tolerance)
        magick = magick_png(path, 0, os.path.join(work, "magick.png"))
        if magick and (name, "ImageMagick") not in PEER_EXCEPTIONS:
            raw = png_pixels(magick)
            tolerance = 2 if raw.mode in ("RGBA", "LA", "PA") or "transparency" in raw.info or has_alpha(ours_image) else 0
            compare(name + " (ImageMagick)", ours_array, as_array(over_white(raw).convert(peer_mode)), tolerance)
        compared += 1
    if compared == 0:
        problem("no corpus file was compared")


def compare_alpha(name, out, psd, depth):
    """Our merged image's alpha against psd-tools': its composite of the file
    where it can make one, and the merged image's transparency it reads."""
    if depth >= 16:
        ours = read_png16(out)[:, :, -1].astype(np.float64) / 65535
    else:
        ours = as_array(png_pixels(out))[:, :, -1].astype(np.float64) / 255
    theirs = psd.numpy("shape") if hasattr(psd, "numpy") else None
    if theirs is None:
        problem("%s: psd-tools gives no alpha of the merged image" % name)
        return
    theirs = np.asarray(theirs, dtype=np.float64)
    if theirs.ndim == 3:
        theirs = theirs[:, :, 0]
    step = 1.0 / (65535 if depth >= 16 else 255)
    compare(name + " (alpha, psd-tools)", np.rint(ours / step), np.rint(theirs / step), tolerance=1)
    # psd-tools' composite of the layers, where they all blend normally (its
    # other blend modes are not Photoshop's) and none has effects (it draws
    # no strokes or shadows, which reach past a layer's own transparency),
    # has the same transparency.
    composite = None
    if all(layer.blend_mode.name in ("NORMAL", "PASS_THROUGH") and not layer.has_effects()
           for layer in psd.descendants()):
        try:
            composite = psd.composite(force=True)
        except Exception:  # psd-tools cannot composite every file
            composite = None
    if composite is not None and composite.mode in ("RGBA", "LA"):
        theirs = as_array(composite)[:, :, -1].astype(np.float64) / 255
        compare(name + " (alpha, psd-tools' composite)", np.rint(ours * 255), np.rint(theirs * 255), tolerance=1)


# ------------------------------------------------------------------ encode

# The layers of the encoded sample, bottom first: the encode's input PNG
# becomes the bottom layer, named after its file.
LAYERS = [
    ("background.png", 0, 0, 255, "background", "norm"),
    ("sun.png", 104, 8, 255, "Sun", "norm"),
    ("boat.png", 30, 78, 255, "Boat", "norm"),
    ("label.png", 20, 40, 204, "Label", "mul"),
]


def encode_sample(binary, work):
    out = os.path.join(work, "poster.psd")
    args = ["encode", os.path.join(SAMPLES, "background.png"), out]
    for file, x, y, opacity, name, blend in LAYERS[1:]:
        args += ["--layer", "%s,%d,%d,%d,%s,%s" % (os.path.join(SAMPLES, file), x, y, opacity, name, blend)]
    status, _, err = run(binary, *args)
    if status != 0:
        problem("encode failed: %s" % err.strip())
        return None
    return out


def expected_layer(file):
    """The layer's pixels as the encoder stores them: RGB plus alpha."""
    return as_array(png_pixels(os.path.join(SAMPLES, file), "RGBA"))


def expected_merged():
    """The sample's layers composited here, from the blend formulas: normal
    and multiply over an opaque backdrop, each layer's alpha times its
    opacity."""
    backdrop = None
    for file, x, y, opacity, name, blend in LAYERS:
        layer = expected_layer(file).astype(np.float64) / 255
        if backdrop is None:
            backdrop = np.ones((layer.shape[0], layer.shape[1], 3))
        h, w = layer.shape[:2]
        region = backdrop[y:y + h, x:x + w]
        colour, alpha = layer[:, :, :3], layer[:, :, 3:4] * (opacity / 255)
        blended = colour * region if blend == "mul" else colour
        backdrop[y:y + h, x:x + w] = region * (1 - alpha) + blended * alpha
    return np.rint(backdrop * 255).astype(np.int64)


def check_encode(binary, work):
    out = encode_sample(binary, work)
    if not out:
        return
    psd = PSDImage.open(out)
    if (psd.width, psd.height) != (160, 120):
        problem("psd-tools: size %s" % ((psd.width, psd.height),))
    # The merged image is the render of the layers: what the formulas give,
    # and what psd-tools composites of the same layers.
    merged = as_array(psd.topil().convert("RGB"))
    compare("merged image, against the layers composited here", merged, expected_merged(), tolerance=2)
    compare("merged image, against psd-tools' composite", merged,
            as_array(psd.composite(force=True).convert("RGB")), tolerance=2)
    background = expected_merged()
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
        compare("ImageMagick merged image", as_array(png_pixels(magick, "RGB")), background, tolerance=2)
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
            expected = {"merged.png", "manifest.json", "index.html"} | {"layer-%03d.png" % i for i in range(len(LAYERS))}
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


def chromium_args(work, *extra):
    chromium = "/usr/bin/chromium"
    if not os.path.exists(chromium):
        print("peer missing: chromium")
        sys.exit(77)
    args = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--force-device-scale-factor=1",
            "--user-data-dir=" + tempfile.mkdtemp(dir=work)] + list(extra)
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    return args


def screenshot(page, work, size=(1600, 1200)):
    shot = os.path.join(work, "shot.png")
    if os.path.exists(shot):
        os.remove(shot)
    args = chromium_args(work, "--screenshot=" + shot, "--window-size=%d,%d" % size, "file://" + page)
    try:
        subprocess.run(args, capture_output=True, timeout=90)
    except subprocess.TimeoutExpired:
        problem("Chromium did not finish")
        return None
    if not os.path.exists(shot):
        problem("Chromium made no screenshot")
        return None
    return as_array(png_pixels(shot, "RGB")).astype(np.float64)


def dumped_dom(page, work):
    args = chromium_args(work, "--dump-dom", "file://" + page)
    try:
        return subprocess.run(args, capture_output=True, timeout=90, text=True).stdout
    except subprocess.TimeoutExpired:
        problem("Chromium did not finish")
        return ""


def find_picture(screen, picture, tolerance=3.0):
    """Top-left corners where `picture` (RGB, as the page shows it) stands
    in the screenshot, its mean absolute difference at most `tolerance`
    levels; found by cross-correlation, confirmed pixel by pixel."""
    gray_screen = screen.mean(axis=2)
    gray_picture = picture.mean(axis=2)
    sh, sw = gray_screen.shape
    ph, pw = gray_picture.shape
    if ph > sh or pw > sw:
        return []
    size = (1 << int(np.ceil(np.log2(sh + ph))), 1 << int(np.ceil(np.log2(sw + pw))))
    screen_f = np.fft.rfft2(gray_screen, size)
    correlation = np.fft.irfft2(screen_f * np.conj(np.fft.rfft2(gray_picture, size)), size)[:sh - ph + 1, :sw - pw + 1]
    squares = np.cumsum(np.cumsum(np.pad(gray_screen ** 2, ((1, 0), (1, 0))), axis=0), axis=1)
    window = squares[ph:, pw:] - squares[:-ph, pw:] - squares[ph:, :-pw] + squares[:-ph, :-pw]
    distance = (window - 2 * correlation + (gray_picture ** 2).sum()) / (ph * pw)
    found = []
    for y, x in zip(*np.nonzero(distance < (2 * tolerance) ** 2)):
        if any(abs(y - fy) < ph // 2 and abs(x - fx) < pw // 2 for fy, fx in found):
            continue
        if np.abs(screen[y:y + ph, x:x + pw] - picture).mean() <= tolerance:
            found.append((int(y), int(x)))
    return found


def shown(path, scale):
    """A PNG as the page shows it: over the page's white-and-gray checks
    where it is transparent (here: opaque pictures), enlarged `scale` times."""
    picture = as_array(png_pixels(path, "RGB")).astype(np.float64)
    return np.repeat(np.repeat(picture, scale, axis=0), scale, axis=1)


def page_scale(width):
    return min(8, max(1, 480 // width)) if width < 480 else 1


def check_page_draws_merged_image(folder, work, label):
    """The stage the browser composites from the layer PNGs matches the
    merged image, which the page also shows: two places in the screenshot."""
    merged = os.path.join(folder, "merged.png")
    width = png_pixels(merged).size[0]
    screen = screenshot(os.path.join(folder, "index.html"), work)
    if screen is None:
        return None
    places = find_picture(screen, shown(merged, page_scale(width)))
    if len(places) < 2:
        problem("%s: the merged image is in the screenshot %d times, not twice (the layers drawn, the merged image)"
                % (label, len(places)))
    return screen


def check_html(binary, work, fixture):
    out = encode_sample(binary, work)
    folder = os.path.join(work, "html")
    status, _, err = run(binary, "extract", out, folder) if out else (1, "", "")
    if out and status != 0:
        problem("extract failed: %s" % err.strip())
    if out and status == 0:
        # Every layer of the sample is one the browser draws (normal and
        # multiply): the page's stage is the merged image.
        screen = check_page_draws_merged_image(folder, work, "poster.psd")
        if screen is not None:
            pixels = screen.reshape(-1, 3)
            yellow = ((pixels[:, 0] > 230) & (pixels[:, 1] > 180) & (pixels[:, 2] < 90)).sum()
            if yellow < 50:
                problem("the sun layer is not visible in the screenshot (%d yellow pixels)" % yellow)
    if not fixture:
        return
    # A file with a hidden layer (magenta, over everything) and a group
    # holding a layer (index 3 in group 4).
    folder = os.path.join(work, "hidden")
    status, _, err = run(binary, "extract", fixture, folder)
    if status != 0:
        problem("extract of the fixture failed: %s" % err.strip())
        return
    screen = check_page_draws_merged_image(folder, work, "the fixture")
    if screen is not None:
        pixels = screen.reshape(-1, 3)
        magenta = ((pixels[:, 0] > 200) & (pixels[:, 1] < 60) & (pixels[:, 2] > 200)).sum()
        if magenta > 0:
            problem("the hidden layer is drawn: %d magenta pixels in the screenshot" % magenta)
    dom = dumped_dom(os.path.join(folder, "index.html"), work)
    import html.parser

    class Boxes(html.parser.HTMLParser):
        def __init__(self):
            super().__init__()
            self.boxes, self.items, self.open_items = {}, {}, []

        def handle_starttag(self, tag, attrs):
            attrs = dict(attrs)
            if tag == "li":
                index = int(attrs.get("data-index", -1))
                self.items[index] = list(self.open_items)
                self.open_items.append(index)
            if tag == "input" and "data-target" in attrs:
                self.boxes[attrs["data-target"]] = "checked" in attrs

        def handle_endtag(self, tag):
            if tag == "li" and self.open_items:
                self.open_items.pop()

    boxes = Boxes()
    boxes.feed(dom)
    if boxes.boxes.get("layer-1", True):
        problem("the hidden layer's box starts ticked (or is missing): %s" % boxes.boxes)
    for target in ("layer-0", "layer-3", "layer-4"):
        if not boxes.boxes.get(target, False):
            problem("the visible %s's box does not start ticked: %s" % (target, boxes.boxes))
    if boxes.items.get(3) != [4]:
        problem("the group's layer is not listed inside the group: enclosing items %s" % boxes.items.get(3))
    if boxes.items.get(4) != []:
        problem("the group is not at the top of the tree: enclosing items %s" % boxes.items.get(4))
    if 2 in boxes.items:
        problem("the marker that closes the group is listed as a layer")


# ------------------------------------------------------------------ layer names and fields


def check_names(binary, work, corpus, extra):
    """The layers `info --json --layers` gives equal psd-tools' reading of
    every record of every file it reads (the corpus, and `extra` fixtures):
    names (Unicode names where the record has one), kind, visibility,
    opacities, blend key, clipping, rectangle and parent."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import psd_tools_layer_fields as fields
    paths = list(extra)
    if corpus:
        paths += [os.path.join(corpus, row["path"]) for row in catalog(corpus) if "crash-" not in row["path"]]
    compared = 0
    kinds = {"pixel": "pixel", "group": "group", "group_end": "group-end", "type": "text",
             "smartobject": "smart-object", "shape": "shape", "fill": "fill", "artboard": "group"}
    for path in paths:
        try:
            theirs = fields.describe(path)
        except Exception:  # a file psd-tools cannot read
            continue
        status, out, err = run(binary, "info", "--json", "--layers", path)
        if status != 0:
            problem("%s: info failed: %s" % (path, err.strip()))
            continue
        ours = json.loads(out)[0]["layers"]
        if len(ours) != len(theirs):
            problem("%s: %d layers, psd-tools %d" % (path, len(ours), len(theirs)))
            continue
        for mine, peer in zip(ours, theirs):
            label = "%s layer %d" % (os.path.basename(path), mine["index"])
            if mine["name"] != peer["name"]:
                problem("%s: name %r, psd-tools %r" % (label, mine["name"], peer["name"]))
            kind = kinds.get(peer["kind"], "adjustment")
            if peer["kind"] != "none" and mine["kind"] != kind:
                problem("%s: kind %r, psd-tools %r" % (label, mine["kind"], peer["kind"]))
            for key, peer_key in (("visible", "visible"), ("opacity", "opacity"), ("fillOpacity", "fill_opacity"),
                                  ("blend", "blend"), ("clipping", "clipping"), ("left", "left"), ("top", "top"),
                                  ("right", "right"), ("bottom", "bottom")):
                if mine[key] != peer[peer_key]:
                    problem("%s: %s %r, psd-tools %r" % (label, key, mine[key], peer[peer_key]))
            parent = -1 if mine["parent"] is None else mine["parent"]
            if mine["kind"] != "group-end" and parent != peer["parent"]:
                problem("%s: parent %r, psd-tools %r" % (label, parent, peer["parent"]))
            compared += 1
    if compared == 0:
        problem("no layer was compared with psd-tools")


# ------------------------------------------------------------------ JSON schema


def documented_schema(readme):
    """The README's tables of the JSON output: object name (e.g. "layer")
    to {field: (alternatives, presence)}."""
    text = open(readme, encoding="utf-8").read()
    section = text[text.index("### JSON output"):]
    section = section[:section.index("\n### ", 1)]
    objects, current = {}, None
    for line in section.splitlines():
        if line.endswith(":") and " object" in line:
            current = line.split(" object")[0].strip().lower()
            objects[current] = {}
        elif line.startswith("| `") and current:
            cells = [cell.strip() for cell in line.strip("|").replace("\\|", "\x00").split("|")]
            name = cells[0].strip("`")
            alternatives = [a.strip() for a in cells[1].replace("\x00", "|").split(" or ")]
            objects[current][name] = (alternatives, cells[2])
    return objects


def matches(value, kind, objects, problems_here, where):
    if kind == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if kind == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == "boolean":
        return isinstance(value, bool)
    if kind == "string":
        return isinstance(value, str)
    if kind == "null":
        return value is None
    if kind.startswith("`\""):
        keys = [k.strip().strip("`").strip('"') for k in kind.split("|")]
        return isinstance(value, str) and value in keys
    if kind in ("array of numbers", "array of integers"):
        item = kind[len("array of "):-1]
        return isinstance(value, list) and all(matches(v, item, objects, problems_here, where) for v in value)
    if kind.startswith("array of ") and kind.endswith(" objects"):
        name = kind[len("array of "):-len(" objects")]
        if not isinstance(value, list):
            return False
        for i, item in enumerate(value):
            validate(item, name, objects, problems_here, "%s[%d]" % (where, i))
        return True
    if kind.endswith(" object"):
        name = kind[:-len(" object")].lower()
        if not isinstance(value, dict):
            return False
        validate(value, name, objects, problems_here, where)
        return True
    problems_here.append("%s: the README's type %r is not one the check knows" % (where, kind))
    return False


def validate(value, name, objects, problems_here, where):
    schema = objects.get(name)
    if schema is None:
        problems_here.append("%s: no table for the %s object" % (where, name))
        return
    if not isinstance(value, dict):
        problems_here.append("%s: not an object" % where)
        return
    for key in value:
        if key not in schema:
            problems_here.append("%s: field %r is not documented" % (where, key))
    failed = "error" in value and "code" in value
    for key, (alternatives, presence) in schema.items():
        if key not in value:
            required = presence == "always" or (presence == "readable" and not failed) or \
                (presence == "described" and "error" not in value) or (presence == "failed" and failed)
            if required:
                problems_here.append("%s: field %r is missing" % (where, key))
            continue
        sub = []
        if not any(matches(value[key], kind, objects, sub, "%s.%s" % (where, key)) for kind in alternatives):
            problems_here.append("%s.%s: %r is not %s" % (where, key, value[key], " or ".join(alternatives)))
        problems_here.extend(sub)


def check_json_schema(binary, work, corpus, extra):
    """`info --json --layers` of every corpus file (and `extra` fixtures),
    and the manifest of an extract of each, hold to the README's schema."""
    objects = documented_schema(os.path.join(SAMPLES, "..", "README.md"))
    for name in ("file", "layer", "manifest", "mask", "resolution", "icc profile", "thumbnail"):
        if name not in objects:
            problem("README: no table for the %s object" % name)
    paths = list(extra)
    if corpus:
        paths += [os.path.join(corpus, row["path"]) for row in catalog(corpus)]
    paths.append(os.path.join(work, "missing.psd"))
    checked = 0
    for path in paths:
        status, out, err = run(binary, "info", "--json", "--layers", path)
        try:
            files = json.loads(out)
        except ValueError as error:
            problem("%s: info --json is not JSON: %s" % (path, error))
            continue
        if not isinstance(files, list) or len(files) != 1:
            problem("%s: not an array of one object" % path)
            continue
        found = []
        validate(files[0], "file", objects, found, os.path.basename(path))
        if (status == 0) == ("error" in files[0]):
            found.append("%s: exit status %d and error %r disagree" % (path, status, files[0].get("error")))
        folder = os.path.join(work, "schema-extract")
        shutil.rmtree(folder, ignore_errors=True)
        run(binary, "extract", path, folder)
        manifest = os.path.join(folder, "manifest.json")
        if os.path.exists(manifest):
            validate(json.load(open(manifest, encoding="utf-8")), "manifest", objects, found,
                     os.path.basename(path) + " manifest")
        for line in found:
            problem(line)
        checked += 1
    if checked < len(paths):
        problem("only %d of %d files were checked" % (checked, len(paths)))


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
        check_html(binary, work, corpus)
    elif check == "names":
        check_names(binary, work, corpus, sys.argv[5:])
    elif check == "json-schema":
        check_json_schema(binary, work, corpus, sys.argv[5:])
    else:
        print("unknown check " + check)
        return 2
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
