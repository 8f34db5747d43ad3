#!/usr/bin/env python3
"""Throughput of psdfilter.batch converting a folder of PSD files to PNG on a Dask LocalCluster
of 1, 2 and 4 worker processes (one thread each), next to the same files through
`psdfilter decode -j 1 FILES -o DIR` in one process, run in turns; and the Dask path's overhead
per file (scheduling, and sending each file's rows back), in milliseconds, against the same
conversion in one process without Dask.

    bench/batch_bench.py BUILD [--folder CORPUS] [--copies 3] [--repeats 3]

BUILD is a build folder (build/python holds the package, build/cli/psdfilter the tool); the
files are every .psd and .psb below --folder (default: the sample corpus), each listed --copies
times under names of its own, so that a run lasts long enough to time. Cluster start-up is not
timed."""
import argparse
import os
import pathlib
import pickle
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--folder", default=str(pathlib.Path(__file__).resolve().parents[2] / "shared" / "corpus"))
    parser.add_argument("--copies", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workers", default="1,2,4")
    options = parser.parse_args()
    build = pathlib.Path(options.build).resolve()
    sys.path.insert(0, str(build / "python"))
    os.environ["PYTHONPATH"] = str(build / "python") + os.pathsep + os.environ.get("PYTHONPATH", "")
    os.environ.pop("PSDFILTER_JOBS", None)
    import psdfilter.batch
    import psutil
    from distributed import Client, LocalCluster

    tool = str(build / "cli" / "psdfilter")
    work = pathlib.Path(tempfile.mkdtemp(prefix="psdfilter-batch-bench-"))
    try:
        sources = sorted(pathlib.Path(options.folder).rglob("*.ps[db]"))
        files = []
        for copy in range(options.copies):
            for i, source in enumerate(sources):
                link = work / "in" / ("%d-%d-%s" % (copy, i, source.name))
                link.parent.mkdir(parents=True, exist_ok=True)
                link.symlink_to(source)
                files.append(str(link))
        megabytes = sum(pathlib.Path(f).stat().st_size for f in files) / 1e6
        print("%d files (%.0f MB): %d of %s, %d times" % (len(files), megabytes, len(sources), options.folder,
                                                           options.copies))

        def fresh(name):
            folder = work / name
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            return folder

        def processor_seconds():
            """This process's and its children's (the workers', ended ones too) processor time."""
            me = psutil.Process()
            total = sum(me.cpu_times()[:4])
            for child in me.children(recursive=True):
                try:
                    total += sum(child.cpu_times()[:2])
                except psutil.NoSuchProcess:
                    pass
            return total

        def measured(name, run):
            before = processor_seconds()
            elapsed = run()
            cpu.setdefault(name, []).append(processor_seconds() - before)
            return elapsed

        def tool_run():
            out = fresh("tool")
            start = time.perf_counter()
            subprocess.run([tool, "decode", "-j", "1", "-o", str(out)] + files, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            return time.perf_counter() - start

        def in_process():
            out = fresh("alone")
            start = time.perf_counter()
            psdfilter.batch.convert(None, files, out, threads=1)
            return time.perf_counter() - start

        clusters = {}
        for n in [int(w) for w in options.workers.split(",")]:
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=":0",
                                   silence_logs=40)
            clusters[n] = (cluster, Client(cluster))

        def dask_run(n):
            out = fresh("dask")
            start = time.perf_counter()
            result = psdfilter.batch.convert(clusters[n][1], files, out, threads=1)
            elapsed = time.perf_counter() - start
            dask_run.table_bytes = len(pickle.dumps((result.files, result.layers)))
            return elapsed

        def describe_run(client):
            start = time.perf_counter()
            psdfilter.batch.describe(client, files, threads=1)
            return time.perf_counter() - start

        times = {"tool": [], "alone": [], "describe alone": [], "describe dask": []}
        cpu = {}  # processor seconds (user and system, of this process and its children), by run
        times.update({n: [] for n in clusters})
        for n in clusters:
            dask_run(n)  # the workers import the package once before timing
        for _ in range(options.repeats):
            times["tool"].append(measured("tool", tool_run))
            times["alone"].append(measured("alone", in_process))
            for n in clusters:
                times[n].append(measured(n, lambda: dask_run(n)))
            if 1 in clusters:
                times["describe alone"].append(measured("describe alone", lambda: describe_run(None)))
                times["describe dask"].append(measured("describe dask", lambda: describe_run(clusters[1][1])))
        for cluster, client in clusters.values():
            client.close()
            cluster.close()

        def per_file(name):
            return statistics.median(cpu[name]) / len(files) * 1000

        tool_time = statistics.median(times["tool"])
        alone_time = statistics.median(times["alone"])
        print("%-44s %8.2f s  %7.1f files/s  %6.2f ms of processor a file" % (
            "psdfilter decode -j 1 (one process)", tool_time, len(files) / tool_time, per_file("tool")))
        print("%-44s %8.2f s  %7.1f files/s  %6.2f ms of processor a file" % (
            "psdfilter.batch.convert, no Dask (one process)", alone_time, len(files) / alone_time, per_file("alone")))
        for n in clusters:
            t = statistics.median(times[n])
            print("%-44s %8.2f s  %7.1f files/s  %6.2f ms of processor a file  %5.2f x the tool" % (
                "psdfilter.batch.convert, %d Dask worker%s" % (n, "" if n == 1 else "s"), t, len(files) / t,
                per_file(n), tool_time / t))
        if 1 in clusters:
            overhead = (statistics.median(times[1]) - alone_time) / len(files) * 1000
            print("Dask's overhead per file (1 worker against no Dask): %.2f ms of time, %.2f ms of processor; "
                  "tables sent back: %.0f bytes a file"
                  % (overhead, per_file(1) - per_file("alone"), dask_run.table_bytes / len(files)))
            described = (statistics.median(times["describe dask"]) - statistics.median(times["describe alone"]))
            print("the same, describing only (no pixels, so the overhead stands out): %.3f ms of time a file, "
                  "%.3f ms of processor (%.3f ms and %.3f ms without Dask)" % (
                      described / len(files) * 1000, per_file("describe dask") - per_file("describe alone"),
                      statistics.median(times["describe alone"]) / len(files) * 1000, per_file("describe alone")))
        print("medians of %d runs taken in turns; load average when done: %.1f on %d cores" % (
            options.repeats, os.getloadavg()[0], os.cpu_count()))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
