"""Builds `_vesnar` through the project's CMake build and hands the module
to setuptools for installation, with the program custom lint scripts run in
(`vesnar-lua-worker`) beside it, where the module looks for it. The test-only
module is never built here."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
# Everything setuptools writes stays under build/pip, apart from the CMake
# trees of `make`.
BUILD_BASE = pathlib.Path("build") / "pip"
WORKER = "vesnar-lua-worker"


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake",
            "-S", str(ROOT),
            "-B", str(tree),
            "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DVESNAR_BENCH=OFF",
            # Warnings gate CI, not an installation with another compiler.
            "-DVESNAR_WERROR=OFF",
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        # The module's target builds the worker too.
        subprocess.run(["cmake", "--build", str(tree), "--target", ext.name, "-j", jobs], check=True)
        built = sorted((tree / "python").glob(f"{ext.name}.*.so"))
        if not built:
            raise RuntimeError(f"the CMake build produced no {ext.name} module")
        worker = tree / "python" / WORKER
        if not worker.is_file():
            raise RuntimeError(f"the CMake build produced no {WORKER}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)
        # Copied with its mode: it must stay executable where it is installed.
        shutil.copy2(worker, target.parent / WORKER)


(ROOT / BUILD_BASE).mkdir(parents=True, exist_ok=True)
setup(
    ext_modules=[CMakeExtension("_vesnar")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(BUILD_BASE)}, "egg_info": {"egg_base": str(BUILD_BASE)}},
)
