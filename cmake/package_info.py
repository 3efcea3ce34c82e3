"""Package facts for the CMake build, read from pyproject.toml (the one place that keeps them).

    package_info.py version                 print the version
    package_info.py metadata OUT            write the core metadata file (METADATA) to OUT
    package_info.py site-layout             print, as a CMake list, the package directory that a
                                            prefix gets by default (relative to it), then the
                                            interpreter's own package directories
"""
import os
import pathlib
import site
import sys
import sysconfig
import tomllib

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def project():
    with open(PYPROJECT, "rb") as f:
        return tomllib.load(f)["project"]


def metadata(p):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {p['name']}",
        f"Version: {p['version']}",
        f"Summary: {p['description']}",
    ]
    if "requires-python" in p:
        lines.append(f"Requires-Python: {p['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in p.get("dependencies", [])]
    return "\n".join(lines) + "\n"


def site_layout():
    root = os.path.abspath(os.sep)
    default = sysconfig.get_path("platlib", "posix_prefix", vars={"base": root, "platbase": root})
    own = [d for d in site.getsitepackages() if os.path.isabs(d)]
    return ";".join([os.path.relpath(default, root)] + own)


def main(argv):
    if argv[1:] == ["version"]:
        print(project()["version"])
    elif len(argv) == 3 and argv[1] == "metadata":
        out = pathlib.Path(argv[2])
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(metadata(project()), encoding="utf-8")
    elif argv[1:] == ["site-layout"]:
        print(site_layout())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
