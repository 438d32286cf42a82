#!/usr/bin/env python3
"""Checks what the source layout promises, before the tests run.

1. Includes follow the layering python -> loaders -> analysis, geo -> core: a file
   includes project headers only from its own folder and the folders below it
   (core from nothing else; analysis and geo from core and themselves; loaders
   from analysis, geo, core and itself; python from everything). Every project
   include must name an existing file.
2. Every header compiles on its own: a one-line translation unit per header,
   compiled with -fsyntax-only and the flags of the build (read from the build
   folder's compile_commands.json: the native library's flags for native headers,
   the module's for python/, without its precompiled header), several at a time.
   A header that needs an include it does not make fails here, as does one that
   draws a warning.

    scripts/check_layout.py [--build-dir build/testing] [--jobs N] [--includes-only]

Exits 1 and lists every fault when anything fails.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# Folder -> the project folders its files may include from.
ALLOWED = {
    "core": {"core"},
    "analysis": {"analysis", "core"},
    "geo": {"geo", "core"},
    "loaders": {"loaders", "analysis", "geo", "core"},
    "python": {"python", "loaders", "analysis", "geo", "core"},
}
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def project_files():
    for folder in ALLOWED:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield folder, path


def check_includes():
    faults = []
    for folder, path in project_files():
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            included = match.group(1)
            top = included.split("/", 1)[0]
            line = text.count("\n", 0, match.start()) + 1
            where = f"{path.relative_to(ROOT)}:{line}"
            if top not in ALLOWED:
                faults.append(f'{where}: "{included}" is no project path (write it from the project root)')
            elif top not in ALLOWED[folder]:
                faults.append(f'{where}: {folder}/ must not include "{included}" '
                              f"(allowed: {', '.join(sorted(ALLOWED[folder]))})")
            elif not (ROOT / included).is_file():
                faults.append(f'{where}: "{included}" does not exist')
    return faults


def compile_flags(build_dir):
    """Compiler and flags of one native source and one binding source, with the
    source, output and precompiled-header arguments taken out."""
    database = build_dir / "compile_commands.json"
    if not database.is_file():
        sys.exit(f"check_layout: {database} is missing (configure the build first)")
    entries = json.loads(database.read_text())
    chosen = {}
    for entry in entries:
        source = Path(entry["file"]).resolve()
        try:
            top = source.relative_to(ROOT).parts[0]
        except ValueError:
            continue
        kind = "python" if top == "python" else "native" if top in ALLOWED else None
        if kind and kind not in chosen:
            chosen[kind] = entry
    if set(chosen) != {"native", "python"}:
        sys.exit(f"check_layout: {database} lacks the native library or the module")
    flags = {}
    for kind, entry in chosen.items():
        words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        kept, skip = [], False
        for i, word in enumerate(words):
            if skip:
                skip = False
                continue
            if word in ("-o", "-MF", "-MT", "-MQ") or (word == "-include" and "pch" in words[i + 1]):
                skip = True
                continue
            if word in ("-c", "-MD", "-MMD", "-Winvalid-pch") or word == entry["file"]:
                continue
            if Path(word).name == Path(entry["file"]).name:
                continue
            kept.append(word)
        flags[kind] = (kept, entry.get("directory", str(build_dir)))
    return flags


def check_headers(build_dir, jobs):
    flags = compile_flags(build_dir)
    headers = [path for folder, path in project_files() if path.suffix in (".h", ".hpp")]
    faults = []
    with tempfile.TemporaryDirectory(prefix="nubrix-headers-") as scratch:
        def compile_one(header):
            name = header.relative_to(ROOT).as_posix()
            unit = Path(scratch) / (name.replace("/", "__") + ".cpp")
            unit.write_text(f'#include "{name}"\n')
            words, directory = flags["python" if name.startswith("python/") else "native"]
            run = subprocess.run(words + ["-fsyntax-only", str(unit)], cwd=directory,
                                 capture_output=True, text=True)
            output = (run.stdout + run.stderr).strip()
            if run.returncode != 0 or output:
                return f"{name} does not compile on its own:\n{output}"
            return None

        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            for fault in pool.map(compile_one, headers):
                if fault:
                    faults.append(fault)
    return faults, len(headers)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build/testing", type=Path,
                        help="a configured build folder (for compile_commands.json)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--includes-only", action="store_true", help="skip the header compilation")
    args = parser.parse_args()

    faults = check_includes()
    checked = 0
    if not args.includes_only:
        build_dir = args.build_dir if args.build_dir.is_absolute() else ROOT / args.build_dir
        header_faults, checked = check_headers(build_dir, max(1, args.jobs))
        faults += header_faults
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_layout: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    print(f"check_layout: includes follow the layering; {checked} headers compile on their own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
