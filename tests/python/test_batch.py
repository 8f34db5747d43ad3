"""psdfilter.batch on a Dask LocalCluster of two worker processes over the sample files (and the
corpus, when it is there), against the same work done in one process: every PNG file byte for
byte, every row of the files' and the layers' tables; failed files reported without stopping the
batch; colliding names kept apart as the tool keeps them; each worker's share of the machine."""
import os
import pathlib
import shutil

import pytest

import psdfilter
import psdfilter.batch

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = [ROOT / "samples" / "poster.psd", ROOT / "samples" / "boat.psd"]


def corpus_files():
    folder = pathlib.Path(os.environ.get("PSDFILTER_CORPUS", ROOT.parent / "shared" / "corpus"))
    return sorted(folder.glob("*/*.ps[db]")) if folder.is_dir() else []


def inputs(tmp_path):
    (tmp_path / "in" / "other").mkdir(parents=True)
    shutil.copyfile(SAMPLES[1], tmp_path / "in" / "other" / "poster.psd")  # shares its name with a sample
    (tmp_path / "in" / "bad.psd").write_bytes(b"GIF89a" + bytes(40))  # no Photoshop file
    return SAMPLES + [tmp_path / "in" / "other" / "poster.psd", tmp_path / "in" / "bad.psd",
                      tmp_path / "in" / "missing.psd"] + corpus_files()


def comparable(files):
    """The files table without what differs from run to run: the time, and the output's folder."""
    table = files.drop(columns=["seconds"]).copy()
    table["output"] = [None if o is None else os.path.basename(o) for o in table["output"]]
    return table


def test_a_cluster_of_two_worker_processes_does_what_one_process_does(tmp_path):
    distributed = pytest.importorskip("distributed", reason="python3-distributed (Dask) is not installed")
    pandas = pytest.importorskip("pandas")
    paths = [str(p) for p in inputs(tmp_path)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        shares = psdfilter.batch._shares(client)
        on_cluster = psdfilter.batch.convert(client, paths, tmp_path / "cluster", chunk_size=8)
        described = psdfilter.batch.describe(client, paths)
        again = psdfilter.batch.convert(client, paths, tmp_path / "cluster", skip_existing=True)
    assert sorted(shares.values()) == [max(1, os.cpu_count() // 2)] * 2
    alone = psdfilter.batch.convert(None, paths, tmp_path / "alone")

    pandas.testing.assert_frame_equal(comparable(on_cluster.files), comparable(alone.files))
    pandas.testing.assert_frame_equal(on_cluster.layers, alone.layers)
    assert list(on_cluster.files["input"]) == paths
    for output in alone.files["output"][alone.files["status"] == "done"]:
        name = os.path.basename(output)
        assert (tmp_path / "cluster" / name).read_bytes() == (tmp_path / "alone" / name).read_bytes(), name

    rows = on_cluster.files.set_index("input")
    assert rows.loc[str(SAMPLES[0]), "output"].endswith("/poster.psd.png")
    assert rows.loc[paths[2], "output"].endswith("/poster.psd-2.png")
    assert rows.loc[str(SAMPLES[1]), "output"].endswith("/boat.png")
    assert (rows.loc[paths[3], "status"], rows.loc[paths[3], "code"]) == ("failed", "PSDFILTER_ERR_FORMAT")
    assert (rows.loc[paths[4], "status"], rows.loc[paths[4], "code"]) == ("failed", "FileNotFoundError")
    assert rows.loc[str(SAMPLES[0]), "layer_count"] == 4
    assert list(on_cluster.layers[on_cluster.layers["input"] == str(SAMPLES[0])]["name"]) == [
        "Background", "Sun", "Boat", "Label"]
    # A single file and its PNG, as the tool would write them.
    with psdfilter.open(SAMPLES[1]) as doc:
        doc.save_png(tmp_path / "boat.png")
    assert (tmp_path / "boat.png").read_bytes() == (tmp_path / "cluster" / "boat.png").read_bytes()

    pandas.testing.assert_frame_equal(comparable(described.files).drop(columns=["output", "status", "error", "code"]),
                                      comparable(alone.files).drop(columns=["output", "status", "error", "code"]))
    assert described.files["output"].isna().all()
    done = alone.files["status"] == "done"
    assert (again.files["status"][done] == "skipped").all() and (again.files["status"][~done] == "failed").all()
