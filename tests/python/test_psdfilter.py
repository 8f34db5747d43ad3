"""The Python module psdfilter: documents from paths and bytes, info and
layers, arrays decoded in place, errors with the library's words, and the
pixels against psd-tools on the samples and the corpus. The sources a
document opens from, pickling, threads and PNG files are in
test_sources_and_pickling.py; the package's installation in test_package.py;
the Dask batch module in test_batch.py.

Run by ctest (Python.Module) with the module's folder on PYTHONPATH; the
corpus is found as the C++ tests find it (PSDFILTER_CORPUS, else
../shared/corpus beside the repository)."""
import os
import pathlib
import threading

import numpy
import pytest

import psdfilter

ROOT = pathlib.Path(__file__).resolve().parents[2]
POSTER = ROOT / "samples" / "poster.psd"
BOAT = ROOT / "samples" / "boat.psd"


def corpus_file(name):
    directory = pathlib.Path(os.environ.get("PSDFILTER_CORPUS", ROOT.parent / "shared" / "corpus"))
    path = directory / name
    if not path.exists():
        pytest.skip("sample corpus file %s not found (PSDFILTER_CORPUS names the corpus folder)" % path)
    return path


def require_psd_tools():
    try:
        from psd_tools import PSDImage
    except ImportError:
        pytest.skip("psd-tools is not installed")
    return PSDImage


def test_open_from_path_pathlike_and_bytes():
    for source in (str(POSTER), POSTER, POSTER.read_bytes(), bytearray(POSTER.read_bytes())):
        with psdfilter.open(source) as doc:
            assert (doc.width, doc.height, doc.depth, doc.mode) == (160, 120, 8, 3)
            assert doc.info.layer_count == 4
            assert doc.info.has_merged_data
            assert not doc.closed
        assert doc.closed


def test_info_fields():
    with psdfilter.open(BOAT) as doc:
        info = doc.info
        assert info.mode == 1 and info.channels == 1 and info.version == 1
        assert info.compression in (0, 1)
        assert info.x_resolution is None or info.x_resolution > 0
        assert doc.icc_profile is None
        assert doc.palette is None
        assert doc.thumbnail() is None


def test_layers_and_their_fields():
    with psdfilter.open(POSTER) as doc:
        layers = doc.layers
        assert [l.name for l in layers] == ["Background", "Sun", "Boat", "Label"]
        sun = layers[1]
        assert (sun.left, sun.top, sun.right, sun.bottom) == (104, 8, 144, 48)
        assert (sun.width, sun.height) == (40, 40)
        assert sun.kind == "pixel" and sun.blend == "norm" and sun.visible and not sun.clipping
        assert layers[3].opacity == 204
        assert all(l.parent == -1 and l.has_pixels for l in layers)
        assert "Sun" in repr(sun)


def test_arrays_shapes_types_and_memory():
    with psdfilter.open(POSTER) as doc:
        expected = {
            "GRAY8": ((120, 160), numpy.uint8), "GRAYA8": ((120, 160, 2), numpy.uint8),
            "RGB8": ((120, 160, 3), numpy.uint8), "RGBA8": ((120, 160, 4), numpy.uint8),
            "GRAY16": ((120, 160), numpy.uint16), "GRAYA16": ((120, 160, 2), numpy.uint16),
            "RGB16": ((120, 160, 3), numpy.uint16), "RGBA16": ((120, 160, 4), numpy.uint16),
            "RGBA32F": ((120, 160, 4), numpy.float32),
        }
        assert set(expected) | {"INDEX8"} == set(psdfilter.FORMATS)
        for name, (shape, dtype) in expected.items():
            array = doc.merged(name)
            assert array.shape == shape and array.dtype == dtype, name
            # Decoded into the array's own memory: no view of another buffer.
            assert array.flags.owndata and array.flags.c_contiguous and array.flags.writeable, name
        rgb = doc.merged("RGB8")
        assert (doc.merged("RGB16") == rgb.astype(numpy.uint16) * 257).all()
        assert numpy.allclose(doc.merged("RGBA32F")[..., :3], rgb / 255.0)
        assert (doc.merged("RGBA8")[..., 3] == 255).all()
        assert tuple(rgb[10, 10]) == (56, 105, 205)


def test_layer_pixels():
    with psdfilter.open(POSTER) as doc:
        sun = doc.layers[1]
        rgba = sun.pixels()
        assert rgba.shape == (40, 40, 4) and rgba.dtype == numpy.uint8
        assert (sun.pixels(mask=True) == rgba).all()  # no mask: the same
        assert sun.pixels("GRAYA16").shape == (40, 40, 2)


def test_errors_carry_the_library_words():
    with pytest.raises(psdfilter.Error) as failure:
        psdfilter.open(b"GIF89a" + bytes(40))
    assert failure.value.name == "PSDFILTER_ERR_FORMAT"
    assert failure.value.code == -9
    assert "not a Photoshop file" in str(failure.value)
    # The library's detail says what it found.
    assert "signature 'GIF8'" in str(failure.value)
    with pytest.raises(FileNotFoundError) as failure:
        psdfilter.open("/nonexistent/file.psd")
    assert failure.value.filename == "/nonexistent/file.psd"
    with pytest.raises(psdfilter.Error):
        psdfilter.open(POSTER.read_bytes()[:100])
    with psdfilter.open(POSTER) as doc:
        with pytest.raises(ValueError):
            doc.merged("CMYK8")
        with pytest.raises(psdfilter.Error) as failure:
            doc.merged("INDEX8")
        assert failure.value.name == "PSDFILTER_ERR_UNSUPPORTED"
        doc.max_pixels = 100
        assert doc.max_pixels == 100
        with pytest.raises(psdfilter.Error) as failure:
            doc.merged()
        assert failure.value.name == "PSDFILTER_ERR_TOO_LARGE"
        doc.max_pixels = 0
        assert doc.merged().shape == (120, 160, 4)
        with pytest.raises(psdfilter.Error):
            doc.threads = -1
    with pytest.raises(ValueError):
        doc.merged()
    with pytest.raises(ValueError):
        doc.layers[0].pixels()


def test_settings_at_open_and_threads_change_nothing():
    with psdfilter.open(POSTER, threads=1) as one, psdfilter.open(POSTER, threads=0, max_pixels=10**9) as every:
        assert one.threads == 1 and every.max_pixels == 10**9
        assert (one.merged() == every.merged()).all()


def test_documents_on_several_threads():
    results = []

    def work():
        with psdfilter.open(POSTER) as doc:
            results.append(doc.merged("RGB8"))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all((r == results[0]).all() for r in results)


def test_merged_equals_psd_tools():
    PSDImage = require_psd_tools()
    for path in (POSTER, BOAT):
        theirs = PSDImage.open(path).numpy()
        with psdfilter.open(path) as doc:
            ours = doc.merged("RGB8" if theirs.shape[2] == 3 else "GRAY8")
        assert (ours.reshape(theirs.shape[:2] + (-1,)) == (theirs * 255).round().astype(numpy.uint8)).all(), path


def test_transparent_merged_image_as_psd_tools_unmattes_it():
    PSDImage = require_psd_tools()
    path = corpus_file("psd-tools/tests__psd_files__transparentbg-gimp.psd")
    theirs = numpy.asarray(PSDImage.open(path).topil().convert("RGBA"), dtype=numpy.int32)
    with psdfilter.open(path) as doc:
        assert doc.info.merged_has_transparency
        ours = doc.merged("RGBA8").astype(numpy.int32)
    assert (ours[..., 3] == theirs[..., 3]).all()
    visible = theirs[..., 3] > 0
    assert numpy.abs(ours[visible][:, :3] - theirs[visible][:, :3]).max() <= 1


def test_layers_equal_psd_tools_on_the_corpus():
    PSDImage = require_psd_tools()
    path = corpus_file("psd-tools/tests__psd_files__group-clipping__group-clipping.psd")
    psd = PSDImage.open(path)
    theirs = {l.name: l for l in psd.descendants() if l.kind == "pixel"}
    with psdfilter.open(path) as doc:
        for layer in doc.layers:
            if layer.name not in theirs:
                continue
            peer = theirs[layer.name].numpy()
            ours = layer.pixels()
            assert ours.shape[:2] == peer.shape[:2], layer.name
            assert (ours[..., :3] == (peer[..., :3] * 255).round()).all(), layer.name


def test_render_equals_psd_tools_composite_and_reports_what_it_skipped():
    PSDImage = require_psd_tools()
    from psd_tools.composite import composite
    with psdfilter.open(POSTER) as doc:
        ours = doc.render("RGBA8").astype(numpy.float64)
        assert ours.shape == (120, 160, 4) and doc.render_skipped == 0
        assert doc.render("GRAY16").dtype == numpy.uint16
    color, _, alpha = composite(PSDImage.open(POSTER))
    assert numpy.abs(ours[..., 3] - alpha[..., 0] * 255).max() <= 2
    seen = alpha[..., 0] > 0
    assert numpy.abs(ours[..., :3][seen] - color[seen] * 255).max() <= 2
    # An adjustment layer is drawn: the render is Photoshop's merged image.
    path = corpus_file("psd-tools/tests__psd_files__adjustments__invert_grayscale.psd")
    with psdfilter.open(path) as doc:
        rendered = doc.render("GRAY8").astype(numpy.int32)
        assert doc.render_skipped == 0
        merged = doc.merged("GRAY8").astype(numpy.int32)
        assert numpy.abs(rendered - merged).max() <= 2
    # What is not drawn is reported.
    path = corpus_file("psd-tools/tests__psd_files__layer_effects.psd")
    with psdfilter.open(path) as doc:
        doc.render("RGBA8")
        assert doc.render_skipped & psdfilter.SKIPPED_EFFECTS


def psd_with_comps():
    """A 2 x 1 RGB document: red below, green over the first pixel, and two
    layer comps, "Hidden" (the green layer hidden) and "Moved" (moved one
    pixel right), written field by field."""
    import struct

    def key(k):
        b = k.encode()
        return struct.pack(">I", 0 if len(b) == 4 else len(b)) + b

    def unicode(text):
        data = text.encode("utf-16-be")
        return struct.pack(">I", len(data) // 2 + 1) + data + b"\0\0"

    def value(v):
        kind = v[0]
        if kind == "long":
            return b"long" + struct.pack(">i", v[1])
        if kind == "bool":
            return b"bool" + bytes([v[1]])
        if kind == "TEXT":
            return b"TEXT" + unicode(v[1])
        if kind == "VlLs":
            return b"VlLs" + struct.pack(">I", len(v[1])) + b"".join(value(x) for x in v[1])
        if kind == "Objc":
            return b"Objc" + descriptor(v[1], v[2])
        raise ValueError(kind)

    def descriptor(cls, items):
        return unicode("") + key(cls) + struct.pack(">I", len(items)) + b"".join(key(k) + value(v) for k, v in items)

    def versioned(cls, items):
        return struct.pack(">I", 16) + descriptor(cls, items)

    def comp(i, name, captured):
        return ("Objc", "Cmps", [("Ttl ", ("TEXT", name)), ("compID", ("long", i)), ("capturedInfo", ("long", captured))])

    comps = versioned("null", [("list", ("VlLs", [comp(1, "Hidden", 1), comp(2, "Moved", 2)]))])
    states = versioned("null", [("layerSettings", ("VlLs", [
        ("Objc", "null", [("enab", ("bool", 0)), ("compList", ("VlLs", [("long", 1)]))]),
        ("Objc", "null", [("Ofst", ("Objc", "Ofst", [("Hrzn", ("long", 1)), ("Vrtc", ("long", 0))])),
                          ("compList", ("VlLs", [("long", 2)]))]),
    ]))])
    shmd = struct.pack(">I", 1) + b"8BIMcmls" + bytes(4) + struct.pack(">I", len(states)) + states

    def block(k, data):
        data += bytes(len(data) % 2)
        return b"8BIM" + k + struct.pack(">I", len(data)) + data

    def record(left, right, name, extra=b""):
        channels = b"".join(struct.pack(">hI", c, 2 + (right - left)) for c in (0, 1, 2))
        pascal = bytes([len(name)]) + name
        pascal += bytes((4 - len(pascal) % 4) % 4)
        rest = struct.pack(">II", 0, 0) + pascal + extra
        return (struct.pack(">iiiiH", 0, left, 1, right, 3) + channels + b"8BIMnorm" + bytes([255, 0, 0, 0]) +
                struct.pack(">I", len(rest)) + rest)

    def pixels(colour, count):
        return b"".join(struct.pack(">H", 0) + bytes([c]) * count for c in colour)

    layers = struct.pack(">h", 2) + record(0, 2, b"Red") + record(0, 1, b"Green", block(b"shmd", shmd))
    layers += pixels((255, 0, 0), 2) + pixels((0, 200, 0), 1)
    layers += bytes(len(layers) % 2)
    section = struct.pack(">I", len(layers)) + layers + struct.pack(">I", 0)
    resource = b"8BIM" + struct.pack(">H", 1065) + bytes(2) + struct.pack(">I", len(comps)) + comps
    resource += bytes(len(comps) % 2)
    header = b"8BPS" + struct.pack(">H", 1) + bytes(6) + struct.pack(">HIIHH", 3, 1, 2, 8, 3)
    merged = struct.pack(">H", 0) + bytes([255, 255]) * 3
    return (header + struct.pack(">I", 0) + struct.pack(">I", len(resource)) + resource +
            struct.pack(">I", len(section)) + section + merged)


def test_layer_comps_are_listed_and_rendered():
    with psdfilter.open(psd_with_comps()) as doc:
        assert [c["name"] for c in doc.comps] == ["Hidden", "Moved"]
        assert doc.comps[0] == {"id": 1, "name": "Hidden", "visibility": True, "position": False, "appearance": False}
        saved = doc.render("RGB8")
        assert saved[0, 0].tolist() == [0, 200, 0] and saved[0, 1].tolist() == [255, 0, 0]
        assert doc.render("RGB8", comp="Hidden")[0].tolist() == [[255, 0, 0], [255, 0, 0]]
        assert doc.render("RGB8", comp="Moved")[0].tolist() == [[255, 0, 0], [0, 200, 0]]
        # A render without a comp draws the layers as saved again.
        assert (doc.render("RGB8") == saved).all()
        with pytest.raises(KeyError):
            doc.render("RGB8", comp="Nowhere")


def test_render_of_a_document_without_layers_is_its_merged_image():
    with psdfilter.open(BOAT) as doc:
        assert doc.info.layer_count == 0
        assert (doc.render("GRAY8") == doc.merged("GRAY8")).all()


def test_text_layers_equal_psd_tools_text_and_fonts():
    PSDImage = require_psd_tools()
    path = corpus_file("psd-tools/tests__psd_files__layer_effects.psd")
    psd = PSDImage.open(path)
    theirs = [l for l in psd.descendants() if l.kind == "type"]
    with psdfilter.open(path) as doc:
        ours = [l for l in doc.layers if l.kind == "text"]
        assert len(ours) == len(theirs) > 0
        by_name = {l.name: l for l in ours}
        for peer in theirs:
            layer = by_name[peer.name]
            assert layer.text == peer.text.replace("\r", "\n")
            fonts = peer.resource_dict["FontSet"]
            runs = peer.engine_dict["StyleRun"]["RunArray"]
            expected = [fonts[int(r["StyleSheet"]["StyleSheetData"]["Font"])]["Name"].value for r in runs]
            assert [r["font"] for r in layer.text_runs] == expected
            assert sum(r["length"] for r in layer.text_runs) == len(layer.text)
            assert layer.text_paragraphs[0]["alignment"] in ("left", "right", "center")
            assert layer.text_details["transform"] == tuple(peer._data.transform)
        assert all(l.text is None and l.text_runs is None for l in doc.layers if l.kind != "text")


def test_smart_objects_equal_psd_tools_embedded_bytes():
    PSDImage = require_psd_tools()
    path = corpus_file("psd-tools/tests__psd_files__blend-modes__rgb-blend-modes.psd")
    psd = PSDImage.open(path)
    theirs = [l for l in psd.descendants() if l.kind == "smartobject"]
    with psdfilter.open(path) as doc:
        ours = [l for l in doc.layers if l.kind == "smart_object"]
        assert len(ours) == len(theirs) > 0
        files = doc.linked_files
        assert [f["unique_id"] for f in files] == [theirs[0].smart_object.unique_id]
        assert files[0]["file_type"] == "png" and files[0]["link"] == "embedded"
        data = doc.linked_file_data(0)
        assert data == theirs[0].smart_object.data
        for layer, peer in zip(ours, theirs):
            placement = layer.smart_object
            assert placement["unique_id"] == peer.smart_object.unique_id
            assert placement["linked_file"] == 0
            assert len(placement["corners"]) == 8
            assert layer.smart_object_data() == data
        assert all(l.smart_object is None for l in doc.layers if l.kind == "pixel")
