"""The package as a user installs it, offline, with the build backend of the system's Python:
`pip install --no-build-isolation` of a copy of the repository into a virtual environment that
sees the system's site packages (NumPy), the module imported there and a sample read; then
`pip wheel`, and the wheel installed into a second environment, with its type stubs."""
import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "samples" / "poster.psd"

READ = ("import pathlib, sys, psdfilter\n"
        "doc = psdfilter.open(sys.argv[1])\n"
        "folder = pathlib.Path(psdfilter.__file__).parent\n"
        "assert (folder / 'py.typed').exists() and (folder / '__init__.pyi').exists()\n"
        "import psdfilter.batch\n"
        "print(folder.parent.name, doc.width, doc.height, [l.name for l in doc.layers], doc.merged()[10, 10].tolist())\n")


def run(command, **keywords):
    result = subprocess.run(command, capture_output=True, text=True, **keywords)
    assert result.returncode == 0, "%s\n%s\n%s" % (" ".join(map(str, command)), result.stdout, result.stderr[-4000:])
    return result.stdout


def test_pip_installs_the_repository_and_builds_a_wheel_that_installs(tmp_path):
    source = tmp_path / "psdfilter"
    shutil.copytree(ROOT, source, symlinks=True,
                    ignore=shutil.ignore_patterns("build*", ".git", "__pycache__", "*.egg-info"))
    # The environments' Python finds the installed package, not the build tree's.
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    environment.setdefault("PSDFILTER_JOBS", "4")
    pip = ["--no-build-isolation", "--no-deps", "--no-index", "--no-cache-dir", "--disable-pip-version-check"]
    expected = "site-packages 160 120 ['Background', 'Sun', 'Boat', 'Label'] [56, 105, 205, 255]\n"

    first = tmp_path / "first"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(first)], env=environment)
    run([first / "bin" / "python", "-m", "pip", "install"] + pip + [str(source)], env=environment, cwd=tmp_path)
    assert run([first / "bin" / "python", "-c", READ, str(SAMPLE)], env=environment, cwd=tmp_path) == expected

    wheels = tmp_path / "wheels"
    run([first / "bin" / "python", "-m", "pip", "wheel"] + pip + ["-w", str(wheels), str(source)], env=environment,
        cwd=tmp_path)
    [wheel] = list(wheels.glob("psdfilter-*.whl"))
    second = tmp_path / "second"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(second)], env=environment)
    run([second / "bin" / "python", "-m", "pip", "install"] + pip + [str(wheel)], env=environment, cwd=tmp_path)
    assert run([second / "bin" / "python", "-c", READ, str(SAMPLE)], env=environment, cwd=tmp_path) == expected
