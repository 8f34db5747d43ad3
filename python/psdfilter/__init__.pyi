# Type stubs of the psdfilter package (the extension module's classes and
# the package's functions).
import builtins
import os
from typing import IO, Any, Literal, Optional, Tuple, Union

import numpy
import numpy.typing

from . import batch as batch

__version__: str
DEFAULT_MAX_PIXELS: int
FORMATS: Tuple[str, ...]
SKIPPED_EFFECTS: int
SKIPPED_ADJUSTMENTS: int
SKIPPED_FILLS: int
SKIPPED_SHAPES: int
SKIPPED_OTHER: int

PixelFormat = Literal["GRAY8", "GRAYA8", "RGB8", "RGBA8", "GRAY16", "GRAYA16", "RGB16", "RGBA16", "RGBA32F", "INDEX8"]
Compression = Literal["fast", "default", "small"]
Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", bytearray, memoryview, IO[bytes], Any]

class Error(RuntimeError):
    code: int
    name: str
    def __init__(self, message: str, code: int = ..., name: str = ...) -> None: ...

class NoMemoryError(Error, MemoryError): ...
class ReadError(Error): ...
class FormatError(Error): ...
class OpenError(Error): ...
class UnsupportedError(Error): ...
class CompressionError(Error): ...
class TooLargeError(Error): ...
class ArgumentError(Error, ValueError): ...
class IndexError(Error, builtins.IndexError): ...  # also the built-in IndexError
class NoPixelsError(Error): ...
class StoppedError(Error): ...

class Info:
    width: int
    height: int
    depth: int
    mode: int
    channels: int
    version: int
    layer_count: int
    compression: int
    has_merged_data: bool
    merged_has_transparency: bool
    x_resolution: Optional[float]
    y_resolution: Optional[float]
    has_thumbnail: bool
    thumbnail_width: int
    thumbnail_height: int

class Layer:
    index: int
    name: str
    kind: Literal["pixel", "group", "group_end", "adjustment", "fill", "text", "smart_object", "shape", "unknown"]
    visible: bool
    opacity: int
    fill_opacity: int
    blend: str
    clipping: bool
    left: int
    top: int
    right: int
    bottom: int
    width: int
    height: int
    parent: int
    has_pixels: bool
    has_mask: bool
    mask_left: int
    mask_top: int
    mask_right: int
    mask_bottom: int
    mask_default_colour: int
    mask_flags: int
    layer_id: int
    text: Optional[str]
    text_runs: Optional[list[dict[str, Any]]]
    text_paragraphs: Optional[list[dict[str, Any]]]
    text_details: Optional[dict[str, Any]]
    smart_object: Optional[dict[str, Any]]
    def smart_object_data(self) -> Optional[bytes]: ...
    def smart_object_pixels(self, format: PixelFormat = ...) -> Optional[numpy.typing.NDArray[Any]]: ...
    def pixels(self, format: PixelFormat = ..., mask: bool = ...) -> Optional[numpy.typing.NDArray[Any]]: ...

class Document:
    width: int
    height: int
    depth: int
    mode: int
    info: Info
    icc_profile: Optional[bytes]
    layers: list[Layer]
    palette: Optional[numpy.typing.NDArray[numpy.uint8]]
    closed: bool
    max_pixels: int
    threads: int
    render_skipped: int
    linked_files: list[dict[str, Any]]
    def linked_file_data(self, index: int) -> Optional[bytes]: ...
    comps: list[dict[str, Any]]
    def merged(self, format: PixelFormat = ...) -> numpy.typing.NDArray[Any]: ...
    def render(self, format: PixelFormat = ..., comp: Optional[str] = ...) -> numpy.typing.NDArray[Any]: ...
    def thumbnail(self, format: PixelFormat = ...) -> Optional[numpy.typing.NDArray[Any]]: ...
    def save_png(self, path: Union[str, bytes, "os.PathLike[str]"], *, layer: Optional[int] = ..., render: bool = ...,
                 depth: int = ..., compression: Compression = ..., threads: int = ...) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Document": ...
    def __exit__(self, *args: object) -> None: ...

def open(source: Source, *, max_pixels: Optional[int] = ..., threads: Optional[int] = ...) -> Document: ...
def default_threads() -> int: ...
