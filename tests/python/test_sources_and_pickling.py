"""Where a document opens from (paths of every kind, bytes-like objects, binary file objects),
errors named after the library's codes and the system's, pickling (documents, layers, info,
errors; a process pool), threads sharing documents, keys that are not UTF-8, PNG files written as
the tool writes them, PSDFILTER_JOBS, and the type stubs against the module."""
import ast
import concurrent.futures
import io
import multiprocessing
import os
import pathlib
import pickle
import shutil
import subprocess
import threading

import numpy
import pytest

import psdfilter
import psdfilter.batch

ROOT = pathlib.Path(__file__).resolve().parents[2]
POSTER = ROOT / "samples" / "poster.psd"
BOAT = ROOT / "samples" / "boat.psd"
DATA = POSTER.read_bytes()


def reference():
    with psdfilter.open(POSTER) as doc:
        return doc.merged()


def test_paths_of_every_kind(tmp_path):
    folder = os.fsencode(str(tmp_path))
    odd = folder + b"/caf\xe9 \xff.psd"  # a name that is not UTF-8
    shutil.copyfile(POSTER, odd)
    sources = [str(POSTER), POSTER, os.fsencode(str(POSTER)), odd, os.fsdecode(odd), pathlib.Path(os.fsdecode(odd))]
    sources += list(os.scandir(folder))  # os.DirEntry, whose path is bytes
    expected = reference()
    for source in sources:
        with psdfilter.open(source) as doc:
            assert (doc.merged() == expected).all(), source


def test_a_nul_in_a_path_is_a_value_error():
    for source in ("samples/poster.psd\0.png", pathlib.Path("a\0b")):
        with pytest.raises(ValueError):
            psdfilter.open(source)


def test_bytes_like_objects_and_binary_files():
    expected = reference()
    moved = io.BytesIO(b"junk" + DATA)
    moved.seek(4)  # a file object is read from where it stands
    with POSTER.open("rb") as file:
        for source in (DATA, bytearray(DATA), memoryview(DATA), memoryview(DATA)[0:], numpy.frombuffer(DATA, numpy.uint8),
                       io.BytesIO(DATA), moved, file):
            with psdfilter.open(source) as doc:
                assert (doc.merged() == expected).all(), type(source)
    array = numpy.frombuffer(DATA[:len(DATA) // 2 * 2], numpy.uint8)
    refused = [(memoryview(DATA)[::-1], BufferError), (memoryview(DATA)[::2], BufferError),
               (array[::2], (BufferError, ValueError)), (numpy.asfortranarray(array.reshape(-1, 2)), (BufferError, ValueError)),
               (io.StringIO("8BPS"), TypeError), (12, TypeError)]
    for source, kind in refused:
        with pytest.raises(kind):
            psdfilter.open(source)


def test_the_bytes_a_document_reads_stay_in_place_while_it_is_open():
    data = bytearray(DATA)
    doc = psdfilter.open(data)
    with pytest.raises(BufferError):
        data.extend(b"more")
    doc.close()
    data.extend(b"more")


def test_errors_are_named_after_the_codes(tmp_path):
    with pytest.raises(psdfilter.FormatError) as failure:
        psdfilter.open(b"GIF89a" + bytes(40))
    assert failure.value.name == "PSDFILTER_ERR_FORMAT" and isinstance(failure.value, psdfilter.Error)
    with pytest.raises(psdfilter.ReadError):
        psdfilter.open(DATA[:len(DATA) // 2]).merged()
    with psdfilter.open(POSTER) as doc:
        with pytest.raises(psdfilter.UnsupportedError):
            doc.merged("INDEX8")
        doc.max_pixels = 10
        with pytest.raises(psdfilter.TooLargeError):
            doc.merged()
        with pytest.raises(psdfilter.ArgumentError) as failure:
            doc.threads = -1
        assert isinstance(failure.value, ValueError)
    with pytest.raises(FileNotFoundError):
        psdfilter.open(tmp_path / "missing.psd")
    with pytest.raises(IsADirectoryError):
        psdfilter.open(tmp_path)
    locked = tmp_path / "locked.psd"
    shutil.copyfile(POSTER, locked)
    locked.chmod(0)
    if os.geteuid() != 0:  # the superuser reads it all the same
        with pytest.raises(PermissionError):
            psdfilter.open(locked)
    for name in ("NoMemoryError", "OpenError", "CompressionError", "IndexError", "NoPixelsError", "StoppedError"):
        assert issubclass(getattr(psdfilter, name), psdfilter.Error), name
    assert issubclass(psdfilter.IndexError, IndexError) and issubclass(psdfilter.NoMemoryError, MemoryError)


def merged_of(doc):
    return doc.merged()


def test_documents_layers_info_and_errors_pickle():
    for source in (POSTER, DATA, io.BytesIO(DATA)):
        with psdfilter.open(source, max_pixels=10**7, threads=2) as doc:
            copy = pickle.loads(pickle.dumps(doc))
            assert (copy.merged() == doc.merged()).all() and (copy.max_pixels, copy.threads) == (10**7, 2)
            layers = pickle.loads(pickle.dumps(doc.layers))
            assert [l.name for l in layers] == ["Background", "Sun", "Boat", "Label"]
            assert (layers[1].pixels() == doc.layers[1].pixels()).all()
            info = pickle.loads(pickle.dumps(doc.info))
            assert (info.width, info.height, info.layer_count, info.has_merged_data) == (160, 120, 4, True)
    doc.close()
    with pytest.raises(ValueError):
        pickle.dumps(doc)
    error = pickle.loads(pickle.dumps(psdfilter.FormatError("x.psd: not a Photoshop file", -9, "PSDFILTER_ERR_FORMAT")))
    assert type(error) is psdfilter.FormatError and (error.code, error.name, str(error)) == (
        -9, "PSDFILTER_ERR_FORMAT", "x.psd: not a Photoshop file")
    # A process pool takes documents and gives back arrays, in processes of their own.
    documents = [psdfilter.open(POSTER), psdfilter.open(DATA), psdfilter.open(BOAT)]
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        results = list(pool.map(merged_of, documents))
    for ours, doc in zip(results, documents):
        assert (ours == doc.merged()).all()


def test_threads_share_documents():
    shared = psdfilter.open(POSTER)
    expected = {"merged": shared.merged(), "render": shared.render(), "layer": shared.layers[2].pixels()}
    failures = []

    def work(seed):
        try:
            for step in range(20):
                doc = shared if (seed + step) % 2 else psdfilter.open(POSTER)
                what = ("merged", "render", "layer")[(seed + step) % 3]
                got = doc.merged() if what == "merged" else doc.render() if what == "render" else doc.layers[2].pixels()
                if not (got == expected[what]).all():
                    failures.append(what)
        except Exception as failure:  # noqa: BLE001  (any failure of a thread fails the test)
            failures.append(repr(failure))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []

    # Closed while others read: each read either completes or says the document is closed.
    outcomes = []

    def read():
        try:
            outcomes.append(bool((shared.merged() == expected["merged"]).all()))
        except ValueError:
            outcomes.append("closed")

    readers = [threading.Thread(target=read) for _ in range(6)]
    for t in readers:
        t.start()
    shared.close()
    for t in readers:
        t.join()
    assert len(outcomes) == 6 and all(o is True or o == "closed" for o in outcomes), outcomes


def test_keys_that_are_not_utf8_are_read_byte_for_byte():
    data = DATA.replace(b"8BIMnorm", b"8BIM\xe9\xe9\xe9\xe9", 1)
    with psdfilter.open(data) as doc:
        assert [l.blend for l in doc.layers].count("\xe9\xe9\xe9\xe9") == 1


def tool():
    path = os.environ.get("PSDFILTER_CLI")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("the psdfilter tool is not built here (PSDFILTER_CLI names it)")
    return path


def test_png_files_are_the_tools(tmp_path):
    cases = [({}, []), ({"layer": 1}, ["--layer", "1"]), ({"depth": 8}, ["--depth", "8"]),
             ({"compression": "fast"}, ["--compression", "fast"])]
    with psdfilter.open(DATA) as doc:
        for keywords, options in cases:
            ours, theirs = tmp_path / "ours.png", tmp_path / "theirs.png"
            doc.save_png(ours, **keywords)
            subprocess.run([tool(), "decode", str(POSTER), str(theirs)] + options, check=True)
            assert ours.read_bytes() == theirs.read_bytes(), keywords
        doc.save_png(tmp_path / "ours.png", render=True)
        subprocess.run([tool(), "render", str(POSTER), str(tmp_path / "theirs.png")], check=True)
        assert (tmp_path / "ours.png").read_bytes() == (tmp_path / "theirs.png").read_bytes()
        with pytest.raises(ValueError):
            doc.save_png(tmp_path / "x.png", compression="tiny")
        with pytest.raises(psdfilter.OpenError):
            doc.save_png(tmp_path / "x.jpg")
        with pytest.raises(psdfilter.IndexError):
            doc.save_png(tmp_path / "x.png", layer=9)
    with pytest.raises(ValueError):
        doc.save_png(tmp_path / "x.png")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ours.png", "theirs.png"]  # nothing half made


def test_psdfilter_jobs_is_the_default_share(monkeypatch):
    monkeypatch.setenv("PSDFILTER_JOBS", "3")
    assert psdfilter.default_threads() == 3
    with psdfilter.open(POSTER) as doc:
        assert doc.threads == 3
    with psdfilter.open(POSTER, threads=1) as doc:
        assert doc.threads == 1
    monkeypatch.setenv("PSDFILTER_JOBS", "lots")
    with pytest.raises(ValueError):
        psdfilter.open(POSTER)
    monkeypatch.delenv("PSDFILTER_JOBS")
    assert psdfilter.default_threads() == 0


def test_the_type_stubs_name_what_the_module_has():
    stubs = ast.parse((pathlib.Path(psdfilter.__file__).parent / "__init__.pyi").read_text())
    top = {}
    for node in stubs.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            top[node.target.id] = node
    assert set(psdfilter.__all__) | {"__version__", "batch"} <= set(top) | {"batch"}
    for name, node in top.items():
        if name in ("PixelFormat", "Compression", "Source"):
            continue
        assert hasattr(psdfilter, name), name
        if isinstance(node, ast.ClassDef) and name in ("Document", "Layer", "Info"):
            stubbed = {n.name if isinstance(n, ast.FunctionDef) else n.target.id for n in node.body
                       if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
            public = {n for n in dir(getattr(psdfilter, name)) if not n.startswith("_")}
            assert public <= stubbed, (name, public - stubbed)
            assert {n for n in stubbed if not n.startswith("_")} <= public, name
    assert (pathlib.Path(psdfilter.__file__).parent / "py.typed").exists()
    assert psdfilter.open.__doc__ and psdfilter.Document.save_png.__doc__ and psdfilter.batch.convert.__doc__
