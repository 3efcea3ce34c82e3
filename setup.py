"""pip's entry to the CMake build: `pip install --no-build-isolation .` (see README.md). pip
reaches it through build_backend.py, which refuses editable installs before this file runs.

The metadata (name, version, dependencies) is in pyproject.toml. Building the extension runs
the project's CMake build (configure, build, install into a scratch prefix) and takes the
packages corvane and pondrel from what that install put down, so pip installs exactly the files
that `cmake --install` would. CMAKE_BUILD_PARALLEL_LEVEL sets the number of build jobs (default:
the number of processors).
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, find_packages, setup
from setuptools.command.build_ext import build_ext
from setuptools.errors import SetupError

ROOT = pathlib.Path(__file__).resolve().parent
PACKAGES = ("corvane", "pondrel")


class CMakeBuild(build_ext):
    """Builds every extension module of the project with CMake."""

    def run(self):
        if self.inplace:
            raise SetupError("in-place (editable) builds are not supported: build with "
                            "scripts/build.sh and use build/python, or install with pip")
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        prefix = build_dir / "prefix"
        site = "site"
        env = dict(os.environ)
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        env.pop("VIRTUAL_ENV", None)  # the prefix is given below
        self._cmake(["-S", str(ROOT), "-B", str(build_dir), f"-DPython_EXECUTABLE={sys.executable}",
                     f"-DCORVANE_INSTALL_DIR={site}"], env)
        self._cmake(["--build", str(build_dir)], env)
        shutil.rmtree(prefix, ignore_errors=True)
        self._cmake(["--install", str(build_dir), "--prefix", str(prefix), "--strip"], env)

        # The packages go where setuptools collects the files of the wheel.
        target = pathlib.Path(self.build_lib)
        self._outputs = []
        for package in PACKAGES:
            for path in sorted((prefix / site / package).rglob("*")):
                if path.is_file():
                    dest = target / path.relative_to(prefix / site)
                    dest.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(path, dest)
                    self._outputs.append(str(dest))

    def _cmake(self, args, env):
        print("cmake " + " ".join(args), flush=True)
        subprocess.run(["cmake", *args], check=True, env=env)

    def get_outputs(self):
        return list(getattr(self, "_outputs", []))


setup(
    package_dir={"": "python"},
    packages=find_packages("python"),
    # One stand-in entry: CMake builds every module; it makes the wheel platform-specific.
    ext_modules=[Extension("corvane._cmake_build", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
