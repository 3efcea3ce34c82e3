"""Installation as Python users do it: `cmake --install` into a prefix (from the build tree the
tests run on) and `pip install` of the source tree into a virtual environment. Each result is
imported by a fresh interpreter outside the source tree, with no PYTHONPATH."""
import csv
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib

import pytest

import corvane

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"
SITE = f"lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages"

with open(ROOT / "pyproject.toml", "rb") as f:
    VERSION = tomllib.load(f)["project"]["version"]

# Run by the installed interpreter in a scratch directory: what an application does first.
PROBE = textwrap.dedent("""
    import importlib.metadata, json, sys
    import corvane.websocket.rpc, corvane.session.Mardonel, pondrel.Access
    from pondrel.Connection import Connection
    from corvane.websocket.rpc import WebSocketRPCServerProtocol
    dist = importlib.metadata.distribution("corvane")
    print(json.dumps({
        "version": importlib.metadata.version("corvane"),
        "rpc": corvane.websocket.rpc.__file__,
        "pondrel": pondrel.Access.__file__,
        "top_level": (dist.read_text("top_level.txt") or "").split(),
        "connection": Connection.__name__,
    }))
""")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME")}
    env.update(extra)
    return env


def probe(python, cwd, **env):
    out = subprocess.run([python, "-c", PROBE], cwd=cwd, env=clean_env(**env), capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def build_tree():
    """The CMake build tree whose staged package the tests import (build/python/corvane)."""
    tree = pathlib.Path(corvane.__file__).resolve().parents[2]
    if not (tree / "CMakeCache.txt").is_file():
        pytest.skip("the imported package is not staged by a CMake build tree")
    return tree


def cache_value(tree, name):
    for line in (tree / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


def cmake_install(tree, *args, env=None):
    out = subprocess.run(["cmake", "--install", str(tree), *args], env=clean_env(**(env or {})),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def check_record(site):
    """The dist-info's RECORD lists exactly the files installed into the package directory."""
    info = site / f"corvane-{VERSION}.dist-info"
    with open(info / "RECORD", newline="") as f:
        recorded = {row[0] for row in csv.reader(f) if row}
    present = {str(p.relative_to(site)) for p in site.rglob("*") if p.is_file() and "__pycache__" not in p.parts}
    assert recorded == present
    assert (info / "METADATA").read_text().splitlines()[:3] == [
        "Metadata-Version: 2.1", "Name: corvane", f"Version: {VERSION}"]


def test_cmake_install_honours_the_prefix_and_writes_metadata(tmp_path):
    tree = build_tree()
    prefix = tmp_path / "prefix"
    cmake_install(tree, "--prefix", str(prefix))
    site = prefix / SITE
    assert sorted(p.name for p in site.iterdir()) == ["corvane", f"corvane-{VERSION}.dist-info", "pondrel"]
    # the kit's test module is not part of the package
    assert not list(site.rglob("_kit_testing*"))
    check_record(site)

    found = probe(PYTHON, tmp_path, PYTHONPATH=str(site))
    assert found["version"] == VERSION
    assert found["rpc"].startswith(str(site)) and found["pondrel"].startswith(str(site))
    assert found["top_level"] == ["corvane", "pondrel"] and found["connection"] == "Connection"

    # installing again (the same or a new version) leaves one dist-info and a RECORD that fits
    cmake_install(tree, "--prefix", str(prefix))
    assert len(list(site.glob("corvane-*.dist-info"))) == 1
    check_record(site)


def test_cmake_install_default_prefix_is_a_directory_the_interpreter_reads(tmp_path):
    tree = build_tree()
    prefix = cache_value(tree, "CMAKE_INSTALL_PREFIX")
    destdir = tmp_path / "stage"
    cmake_install(tree, env={"DESTDIR": str(destdir)})
    installed = [p.parent for p in destdir.rglob(f"corvane-{VERSION}.dist-info")]
    assert len(installed) == 1
    site = "/" + str(installed[0].relative_to(destdir))
    interpreter = subprocess.run([PYTHON, "-c", "import site, sys; print('\\n'.join(site.getsitepackages()))"],
                                 env=clean_env(), capture_output=True, text=True, check=True).stdout.split()
    own = [d for d in interpreter if d.startswith(prefix.rstrip("/") + "/lib/")]
    # under one of the interpreter's own prefixes: the directory it reads there; elsewhere the
    # virtual-environment layout
    assert site == (own[0] if own else f"{prefix.rstrip('/')}/{SITE}")
    check_record(installed[0])


def source_copy(tmp_path):
    """A copy of the sources: pip builds in the tree it is given, and the tests' own build stays
    untouched."""
    src = tmp_path / "src"
    src.mkdir()
    for name in ("CMakeLists.txt", "pyproject.toml", "setup.py", "build_backend.py", "README.md"):
        shutil.copy2(ROOT / name, src / name)
    for name in ("cmake", "cpp", "python"):
        shutil.copytree(ROOT / name, src / name, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
    return src


def make_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", str(venv)], env=clean_env(), check=True,
                   timeout=300)
    return venv


@pytest.mark.timeout(1800)
def test_pip_install_of_the_source_tree_into_a_virtual_environment(tmp_path):
    src = source_copy(tmp_path)
    venv = make_venv(tmp_path)
    python = str(venv / "bin" / "python")
    jobs = str(os.cpu_count() or 2)
    out = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "."], cwd=src,
                         env=clean_env(CMAKE_BUILD_PARALLEL_LEVEL=jobs, PIP_NO_CACHE_DIR="1",
                                       PIP_DISABLE_PIP_VERSION_CHECK="1"),
                         capture_output=True, text=True, timeout=1700)
    assert out.returncode == 0, out.stdout[-5000:] + out.stderr[-5000:]

    scratch = tmp_path / "app"
    scratch.mkdir()
    found = probe(python, scratch)
    site = str(venv / SITE)
    assert found["version"] == VERSION
    assert found["rpc"].startswith(site) and found["pondrel"].startswith(site)
    assert sorted(found["top_level"]) == ["corvane", "pondrel"] and found["connection"] == "Connection"
    # pip knows the distribution: shown, and removed again whole
    pip = [python, "-m", "pip", "--disable-pip-version-check"]
    shown = subprocess.run([*pip, "show", "corvane"], env=clean_env(), capture_output=True, text=True, timeout=120)
    assert f"Version: {VERSION}" in shown.stdout
    subprocess.run([*pip, "uninstall", "-y", "corvane"], env=clean_env(), check=True, capture_output=True, timeout=120)
    assert not (venv / SITE / "corvane").exists() and not (venv / SITE / "pondrel").exists()


def editable_refusal():
    spec = importlib.util.spec_from_file_location("build_backend", ROOT / "build_backend.py")
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    return backend.EDITABLE_REFUSED


def test_pip_editable_install_is_refused_in_one_line(tmp_path):
    src = source_copy(tmp_path)
    venv = make_venv(tmp_path)
    refusal = editable_refusal()
    assert refusal.startswith("corvane: editable installs (pip install -e) are not offered")
    assert refusal in (ROOT / "README.md").read_text()
    # with the flag the README gives and without it (pip's isolated build): the backend's whole
    # output is the refusal; nothing is fetched (no index) and nothing is installed
    for flags in (["--no-build-isolation"], []):
        out = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", *flags, "-e", "."], cwd=src,
                             env=clean_env(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1"),
                             capture_output=True, text=True, timeout=300)
        shown = out.stdout + out.stderr
        assert out.returncode != 0, shown
        blocks = re.findall(r"\[(\d+) lines? of output\]\n(.*?)\n\s*\[end of output\]", shown, re.S)
        assert [(n, text.strip()) for n, text in blocks] == [("1", refusal)], shown
        assert "Traceback" not in shown
    assert not list((venv / SITE).glob("corvane*")) and not (venv / SITE / "pondrel").exists()
