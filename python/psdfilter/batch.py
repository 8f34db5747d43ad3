"""Many files at once, on a Dask cluster: convert or render them to PNG files in a folder, and
gather every file's description and every layer into pandas tables.

    from distributed import Client
    import psdfilter.batch

    client = Client("tcp://scheduler:8786")          # or Client(LocalCluster(...)), or None
    result = psdfilter.batch.convert(client, paths, "png-folder")
    result.files     # one row per input: input, output, status, error, code, seconds, and its info
    result.layers    # one row per layer of every file that could be read: input, index, name, kind, ...
    failed = result.files[result.files.status == "failed"]

Every worker must see the files, and the folder, under the same paths (a shared file system).
A file that cannot be read or written is a row with status "failed" and the reason; the others go
on. Outputs are named as `psdfilter decode -o` names them: after the file without its extension,
and where inputs would share a name with their extension kept ("x.psd.png", "x.psb.png"), then
numbered ("x.psd-2.png"), in the order of the list. Each worker decodes and compresses on its
share of its machine's cores (the cores divided by the tasks its machine runs at once), or on
PSDFILTER_JOBS threads when the worker's environment sets it, or on `threads` when given.

The work is sent in chunks of files (chunk_size; by default about eight chunks per task the cluster
runs at once), so that scheduling costs little per file; results come back as rows as each
chunk ends. With client None the same work runs in this process, one file after another.
"""
import collections
import os
import time

from . import _psdfilter

__all__ = ["convert", "describe", "BatchResult", "FILE_COLUMNS", "LAYER_COLUMNS", "output_names"]

BatchResult = collections.namedtuple("BatchResult", ["files", "layers"])

_INFO_FIELDS = ["width", "height", "depth", "mode", "channels", "version", "layer_count", "compression",
                "has_merged_data", "merged_has_transparency", "x_resolution", "y_resolution", "has_thumbnail"]
_LAYER_FIELDS = ["index", "name", "kind", "visible", "opacity", "fill_opacity", "blend", "clipping", "left", "top",
                 "right", "bottom", "parent", "has_pixels", "has_mask", "layer_id"]

#: The columns of BatchResult.files, in order.
FILE_COLUMNS = ["input", "output", "status", "error", "code", "seconds"] + _INFO_FIELDS
#: The columns of BatchResult.layers, in order.
LAYER_COLUMNS = ["input"] + _LAYER_FIELDS


def output_names(paths, folder, suffix=".png"):
    """The outputs of `paths` in `folder`, as `psdfilter decode -o folder` names them, and the
    lines that say which inputs would have shared a name: (names, notices)."""
    encoded = [os.fsencode(p) for p in paths]
    names, notices = _psdfilter._batch_names(encoded, os.fsencode(folder), os.fsencode(suffix))
    return ([os.path.join(folder, os.fsdecode(n)) for n in names], [os.fsdecode(n) for n in notices])


def _threads_for(threads, shares):
    """The threads a task on this worker decodes on: `threads`, PSDFILTER_JOBS, or the worker's share."""
    from . import default_threads
    if threads:
        return threads
    if default_threads():
        return default_threads()
    try:
        from distributed import get_worker
        return shares.get(get_worker().address, 1)
    except (ImportError, ValueError):
        return 0  # not on a worker: every core of this machine


def _work(items, render, compression, skip_existing, threads, shares):
    """Runs on a worker: each (input, output) of a chunk, output None to only describe it.
    Returns (file rows, layer rows) as lists of tuples in the columns' order."""
    from . import Error, open as open_document
    share = _threads_for(threads, shares)
    files, layers = [], []
    for path, output in items:
        start = time.perf_counter()
        status, error, code, info = "done", None, None, [None] * len(_INFO_FIELDS)
        try:
            with open_document(path, threads=share) as doc:
                info = [getattr(doc.info, field) for field in _INFO_FIELDS]
                for layer in doc.layers:
                    layers.append(tuple([path] + [getattr(layer, field) for field in _LAYER_FIELDS]))
                if output is not None:
                    if skip_existing and os.path.exists(output):
                        status = "skipped"
                    else:
                        doc.save_png(output, render=render, compression=compression, threads=max(share, 1))
        except Error as failure:
            status, error, code = "failed", str(failure), failure.name
        except OSError as failure:
            status, error, code = "failed", str(failure), type(failure).__name__
        files.append(tuple([path, output, status, error, code, time.perf_counter() - start] + info))
    return files, layers


def _shares(client):
    """Each worker's share of its machine: the machine's cores over the tasks its workers run at
    once (their threads, added up), at least 1."""
    workers = client.scheduler_info()["workers"]
    cores = client.run(os.cpu_count)
    per_host = collections.Counter()
    for info in workers.values():
        per_host[info["host"]] += info["nthreads"]
    return {address: max(1, (cores.get(address) or 1) // max(1, per_host[info["host"]]))
            for address, info in workers.items()}


def _run(client, items, render, compression, skip_existing, threads, chunk_size):
    import pandas
    file_rows, layer_rows = [], []
    if client is None:
        rows, layers = _work(items, render, compression, skip_existing, threads, {})
        file_rows.extend(rows)
        layer_rows.extend(layers)
    else:
        from distributed import as_completed
        shares = _shares(client)
        if not chunk_size:
            slots = sum(info["nthreads"] for info in client.scheduler_info()["workers"].values()) or 1
            chunk_size = max(1, min(256, len(items) // (slots * 8) or 1))
        chunks = [items[i:i + chunk_size] for i in range(0, len(items), chunk_size)]
        futures = {client.submit(_work, chunk, render, compression, skip_existing, threads, shares, pure=False): chunk
                   for chunk in chunks}
        for future in as_completed(futures):
            try:
                rows, layers = future.result()
            except Exception as failure:  # the worker died, or the task could not run: every file of it failed
                reason = "the task failed on its worker: %s" % (failure,)
                rows = [tuple([path, output, "failed", reason, type(failure).__name__, 0.0] + [None] * len(_INFO_FIELDS))
                        for path, output in futures[future]]
                layers = []
            file_rows.extend(rows)
            layer_rows.extend(layers)
            future.release()
    order = {path: i for i, (path, _) in enumerate(items)}
    file_rows.sort(key=lambda row: order[row[0]])
    layer_rows.sort(key=lambda row: (order[row[0]], row[1]))
    return BatchResult(pandas.DataFrame(file_rows, columns=FILE_COLUMNS),
                       pandas.DataFrame(layer_rows, columns=LAYER_COLUMNS))


def convert(client, paths, folder, *, render=False, compression="default", skip_existing=False, threads=None,
            chunk_size=None):
    """Writes each file's merged image (with render=True, its layers composited) as a PNG file in
    `folder` (made when missing), as `psdfilter decode -o folder` (or `render`) would, on the
    Dask `client`'s workers (None: in this process), and describes every file and its layers.

    paths: the inputs (str or os.PathLike), each once. skip_existing: leave the PNG files that
    exist already (their rows say "skipped"). compression: "fast", "default" or "small".
    Returns BatchResult(files, layers): pandas DataFrames of FILE_COLUMNS and LAYER_COLUMNS,
    in the order of `paths`.
    """
    paths = [os.fspath(p) for p in paths]
    if len(set(paths)) != len(paths):
        raise ValueError("a file is listed more than once")
    os.makedirs(folder, exist_ok=True)
    outputs, _ = output_names(paths, os.fspath(folder))
    return _run(client, list(zip(paths, outputs)), render, compression, skip_existing, threads, chunk_size)


def describe(client, paths, *, threads=None, chunk_size=None):
    """Describes every file and its layers on the Dask `client`'s workers (None: in this process),
    reading no pixel: BatchResult(files, layers) with the output column None."""
    paths = [os.fspath(p) for p in paths]
    return _run(client, [(p, None) for p in paths], False, "default", False, threads, chunk_size)
