"""The build backend pip runs (named in pyproject.toml): setuptools' own, driven by setup.py,
except that editable installs are refused at pip's first question with one line.

The packages are C++ extension modules built by CMake; there is no source tree they could be
imported from in place. setuptools is imported only when a wheel or an sdist is built, so the
refusal needs nothing installed. Building in an isolated environment asks pip for setuptools
(which pip then fetches from its index); `pip install --no-build-isolation .` uses the
interpreter's own.
"""
import sys

EDITABLE_REFUSED = ("corvane: editable installs (pip install -e) are not offered; build with "
                    "`bash scripts/build.sh` and use PYTHONPATH=build/python, or install with "
                    "`pip install --no-build-isolation .`")
BUILD_REQUIRES = ["setuptools>=61", "wheel"]


def _setuptools():
    from setuptools import build_meta

    return build_meta


def get_requires_for_build_wheel(config_settings=None):
    return list(BUILD_REQUIRES)


def get_requires_for_build_sdist(config_settings=None):
    return list(BUILD_REQUIRES)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _setuptools().prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _setuptools().build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    return _setuptools().build_sdist(sdist_directory, config_settings)


def _refuse_editable(*args, **kwargs):
    sys.exit(EDITABLE_REFUSED)


# Present, so that pip asks them (without them it would fall back to `setup.py develop`).
get_requires_for_build_editable = _refuse_editable
prepare_metadata_for_build_editable = _refuse_editable
build_editable = _refuse_editable
