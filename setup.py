"""Builds the extension module psdfilter._psdfilter with the project's CMake build, for the
interpreter that runs pip (its headers and NumPy), and puts it into the package. The metadata is
in pyproject.toml; the version is the CMake project's.

PSDFILTER_JOBS sets the build's parallelism (default 4); CMAKE_ARGS adds options to the CMake
configuration."""
import os
import re
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(ROOT, "build-pip"), exist_ok=True)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(psdfilter VERSION ([0-9.]+)", cmake.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DPSDFILTER_BUILD_TESTS=OFF",
                     "-DPSDFILTER_BUILD_BENCH=OFF", "-DPSDFILTER_BUILD_PYTHON=ON", "-DPSDFILTER_BUILD_CLI=ON"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        jobs = os.environ.get("PSDFILTER_JOBS", "4")
        subprocess.run(["cmake", "--build", build, "--target", "psdfilter_python", "-j", jobs], check=True)
        built = os.path.join(build, "python", "psdfilter", os.path.basename(self.get_ext_filename(extension.name)))
        target = self.get_ext_fullpath(extension.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self.copy_file(built, target)


setup(
    version=project_version(),
    ext_modules=[Extension("psdfilter._psdfilter", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    # Beside the CMake build folders, not in them.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
