"""Read Photoshop documents (PSD and PSB): structure, layers and pixels as NumPy arrays.

    import psdfilter
    with psdfilter.open("poster.psd") as doc:
        rgba = doc.merged()                     # (height, width, 4) uint8
        for layer in doc.layers:
            print(layer.name, layer.kind, layer.blend, layer.left, layer.top)
            pixels = layer.pixels(mask=True)    # None for groups and empty layers
        flat = doc.render()                     # the visible layers composited
        doc.save_png("poster.png")              # as `psdfilter decode` writes it

Failures raise psdfilter.Error, or the subclass named after the library's code
(FormatError, ReadError, TooLargeError, ...); a file that cannot be opened
raises the OSError that says why (FileNotFoundError, PermissionError, ...).

Threads: a document may be shared by threads, which then take turns with it;
separate documents decode in parallel, without the interpreter's lock. A
document pickles as what it was opened from (its path, or its bytes) with its
settings, so process pools can pass documents and layers.

psdfilter.batch converts and describes many files on a Dask cluster.
"""
import os
import sys

try:
    import numpy  # noqa: F401  (the arrays the module makes)
except ImportError as missing:
    raise ImportError("psdfilter needs NumPy, which %s cannot import: %s" % (sys.executable, missing)) from None
try:
    from . import _psdfilter  # noqa: F401
except ModuleNotFoundError as missing:
    raise ImportError(
        "psdfilter's extension module is not built for this Python (%s %s): install the package for it with "
        "'%s -m pip install --no-build-isolation PSDFILTER-SOURCE' (%s)"
        % (sys.executable, sys.version.split()[0], sys.executable, missing)) from None
from ._psdfilter import (  # noqa: F401  (the package's names)
    DEFAULT_MAX_PIXELS,
    FORMATS,
    SKIPPED_ADJUSTMENTS,
    SKIPPED_EFFECTS,
    SKIPPED_FILLS,
    SKIPPED_OTHER,
    SKIPPED_SHAPES,
    ArgumentError,
    CompressionError,
    Document,
    Error,
    FormatError,
    IndexError,
    Info,
    Layer,
    NoMemoryError,
    NoPixelsError,
    OpenError,
    ReadError,
    StoppedError,
    TooLargeError,
    UnsupportedError,
    __version__,
    _open_memory,
    _open_path,
)

__all__ = [
    "open", "Document", "Layer", "Info", "Error", "ArgumentError", "CompressionError", "FormatError",
    "IndexError", "NoMemoryError", "NoPixelsError", "OpenError", "ReadError", "StoppedError",
    "TooLargeError", "UnsupportedError", "DEFAULT_MAX_PIXELS", "FORMATS", "SKIPPED_ADJUSTMENTS",
    "SKIPPED_EFFECTS", "SKIPPED_FILLS", "SKIPPED_OTHER", "SKIPPED_SHAPES", "default_threads",
]


def default_threads():
    """The threads a document decodes on unless told: PSDFILTER_JOBS when it is set (the share
    of the machine a process started beside others is given), else 0 (every core)."""
    share = os.environ.get("PSDFILTER_JOBS", "")
    if not share:
        return 0
    if not share.isdigit() or not 1 <= int(share) <= 1024:
        raise ValueError("PSDFILTER_JOBS must be a whole number from 1 to 1024, not %r" % share)
    return int(share)


def open(source, *, max_pixels=None, threads=None):  # noqa: A001  (psdfilter.open, as the module's verb)
    """Opens a document and reads its structure (no pixel yet).

    source: a path (str, os.PathLike, or bytes that hold no NUL byte: names that are not UTF-8
    open as the bytes they are), the file's bytes (bytes, which always hold NUL bytes where a
    Photoshop file starts; bytearray, memoryview or any C-contiguous buffer: a strided or
    reversed view raises BufferError), or a binary file object, read from where it stands.
    max_pixels: the largest image or layer decoded (width x height; 0: no limit; default
    DEFAULT_MAX_PIXELS). threads: the threads a decode uses (0: every core; default
    default_threads()).
    """
    if threads is None:
        threads = default_threads()
    if isinstance(source, bytes) and b"\0" not in source:
        return _open_path(source, max_pixels, threads)
    if isinstance(source, (str, os.PathLike)):
        path = os.fsencode(source)
        if b"\0" in path:
            raise ValueError("a path cannot hold a NUL character: %r" % (source,))
        return _open_path(path, max_pixels, threads)
    if hasattr(source, "read") and not isinstance(source, (bytes, bytearray, memoryview)):
        data = source.read()
        if isinstance(data, str):
            raise TypeError("psdfilter.open needs a binary file object (opened with 'rb'), not a text one")
        return _open_memory(bytes(data), max_pixels, threads)
    try:
        memoryview(source)
    except TypeError:
        raise TypeError("psdfilter.open takes a path, bytes, a buffer or a binary file object, not %s"
                        % type(source).__name__) from None
    return _open_memory(source, max_pixels, threads)


def _reopen(source, is_path, max_pixels, threads):
    """Unpickles a document: opens what it was opened from again, with its settings."""
    if is_path:
        return _open_path(source, max_pixels, threads)
    return _open_memory(source, max_pixels, threads)


def _layer_of(document, index):
    """Unpickles a layer: layer `index` of the (unpickled) document."""
    return document.layers[index]
