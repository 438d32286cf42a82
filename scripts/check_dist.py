#!/usr/bin/env python3
"""Checks the release files scripts/build_wheels.sh makes, before anyone installs them.

    check_dist.py --plat manylinux_2_34_x86_64 --auditwheel build/wheel-tools/bin/auditwheel WHEEL...
    check_dist.py SDIST...

A wheel must carry the module, its stubs and the nubrix package with its sample data, stay within 8 MB, and be
what `auditwheel show` reports as the given platform tag (so every library outside the
manylinux policy is inside it). An sdist must carry everything the build needs and nothing
built or installed.
"""
import argparse
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

MAX_WHEEL_BYTES = 8 * 1024 * 1024
MAX_SDIST_BYTES = 8 * 1024 * 1024

WHEEL_NEEDS = [r"_nubrix\.cpython-\d+-x86_64-linux-gnu\.so", r"_nubrix-stubs/__init__\.pyi",
               r"nubrix/__init__\.py", r"nubrix/py\.typed", r"nubrix/nx_backend/__init__\.py",
               r"_nubrix_nx/__init__\.py", r"nubrix-[^/]+\.dist-info/entry_points\.txt", r"nubrix\.libs/libgomp-[0-9a-f]+\.so[.0-9]*",
               # the sample data that "Getting started" and the gallery read, with its licence
               r"nubrix/datasets/__init__\.py", r"nubrix/datasets/monaco\.osm\.pbf", r"nubrix/datasets/monaco_srtm\.tif",
               r"nubrix/datasets/README\.md"]
# Libraries linked into the module from their static archives (NUBRIX_PORTABLE), never
# carried beside it: the wheel needs only glibc, libgcc_s and its own libgomp.
WHEEL_NEVER = [r"nubrix\.libs/libdeflate[^/]*", r"nubrix\.libs/libz[^/]*", r"nubrix\.libs/libexpat[^/]*"]
SDIST_NEEDS = ["CMakeLists.txt", "pyproject.toml", "README.md", "python/exports.map", "python/binding.h",
               "python/portable/glibc_compat.cpp", "stubs/_nubrix-stubs/__init__.pyi", "nubrix/__init__.py",
               "nubrix/py.typed", "nubrix/datasets/monaco.osm.pbf", "nubrix/datasets/monaco_srtm.tif",
               "nubrix/datasets/README.md", "_nubrix_nx/__init__.py", "core/graph.h", "PKG-INFO"]
# Source folders whose every file the build may compile or include.
SDIST_SOURCE_DIRS = ["core", "analysis", "geo", "loaders", "python", "nubrix", "_nubrix_nx", "stubs"]
SDIST_NEVER = re.compile(r"(^|/)(build|dist|\.venv[^/]*|__pycache__|\.git)(/|$)|\.(so|o|a|pyc)$")


def check_wheel(path, plat, auditwheel):
    faults = []
    names = zipfile.ZipFile(path).namelist()
    for pattern in WHEEL_NEEDS:
        if not any(re.fullmatch(pattern, n) for n in names):
            faults.append(f"no file matching {pattern}")
    for pattern in WHEEL_NEVER:
        faults += [f"{n} is carried, not linked statically" for n in names if re.fullmatch(pattern, n)]
    size = path.stat().st_size
    if size > MAX_WHEEL_BYTES:
        faults.append(f"{size} bytes, more than {MAX_WHEEL_BYTES}")
    if not path.name.endswith(f"-{plat}.whl"):
        faults.append(f"not tagged {plat}")
    show = subprocess.run([auditwheel, "show", str(path)], capture_output=True, text=True)
    reported = re.search(r'consistent with the following platform tag: "([^"]+)"', " ".join(show.stdout.split()))
    if show.returncode != 0 or not reported or reported.group(1) != plat:
        faults.append(f"`auditwheel show` does not report {plat}:\n{show.stdout}{show.stderr}")
    return faults, f"{plat}, {size / 1e6:.1f} MB"


def check_sdist(path):
    faults = []
    with tarfile.open(path) as tar:
        members = tar.getmembers()
    top = path.name[: -len(".tar.gz")]
    names = {m.name.split("/", 1)[1] for m in members if "/" in m.name and m.name.startswith(top + "/")}
    faults += [f"files outside {top}/" for m in members if not m.name.startswith(top)][:1]
    faults += [f"{n} is missing" for n in SDIST_NEEDS if n not in names]
    root = Path(__file__).resolve().parents[1]
    for folder in SDIST_SOURCE_DIRS:
        for source in sorted((root / folder).rglob("*")):
            relative = source.relative_to(root).as_posix()
            if source.is_file() and not SDIST_NEVER.search(relative) and relative not in names:
                faults.append(f"{relative} is missing")
    faults += [f"{n} does not belong in an sdist" for n in sorted(names) if SDIST_NEVER.search(n)]
    size = path.stat().st_size
    if size > MAX_SDIST_BYTES:
        faults.append(f"{size} bytes, more than {MAX_SDIST_BYTES}")
    return faults, f"{len(names)} files, {size / 1e6:.1f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", type=Path)
    parser.add_argument("--plat", help="the platform tag every wheel must have")
    parser.add_argument("--auditwheel", default="auditwheel", help="the auditwheel command")
    args = parser.parse_args()
    failed = False
    for path in args.files:
        if path.suffix == ".whl":
            if not args.plat:
                parser.error("wheels need --plat")
            faults, summary = check_wheel(path, args.plat, args.auditwheel)
        else:
            faults, summary = check_sdist(path)
        if faults:
            failed = True
            print(f"{path.name}: " + "\n  ".join(["faulty:"] + faults), file=sys.stderr)
        else:
            print(f"{path.name}: {summary}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
