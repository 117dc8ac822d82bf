#!/usr/bin/env python3
"""Checks that #include lines follow the library graph that CMake links.

A library folder may include only its own headers and those of the libraries
it links, directly or through others; nothing outside tests/ includes tests/.
The graph comes from the build (one "folder: dependency ..." line per library),
so the links in CMakeLists.txt stay the one place where it is decided.

    check_include_boundaries.py <source dir> <library dependency file>
"""
import pathlib
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".c", ".inc"}
# Folders whose sources are not part of a library but must still keep out of tests/.
OTHER_FOLDERS = ["app", "tools", "fuzz", "bench", "runtime", "samples"]


def read_graph(path):
    graph = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip():
            continue
        folder, _, dependencies = line.partition(":")
        graph[folder.strip()] = [d[len("halvarn_"):] for d in dependencies.split() if d.startswith("halvarn_")]
    return graph


def reachable(graph, folder):
    seen = {folder}
    pending = [folder]
    while pending:
        for dependency in graph.get(pending.pop(), []):
            if dependency not in seen:
                seen.add(dependency)
                pending.append(dependency)
    return seen


def tracked_files(source_dir):
    """The files git tracks, or None outside a work tree; generated files
    (benchmark outputs, build trees) are then never read."""
    try:
        listed = subprocess.run(["git", "-C", str(source_dir), "ls-files", "-z"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return {source_dir / name for name in listed.stdout.decode(errors="replace").split("\0") if name}


def sources(folder, tracked):
    if not folder.is_dir():
        return []
    found = (p for p in folder.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())
    return sorted(p for p in found if tracked is None or p in tracked)


def main():
    source_dir = pathlib.Path(sys.argv[1])
    graph = read_graph(sys.argv[2])
    tracked = tracked_files(source_dir)
    failures = []
    for folder in sorted(graph):
        allowed = reachable(graph, folder)
        for path in sources(source_dir / folder, tracked):
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                if included in graph and included not in allowed:
                    failures.append(f"{path.relative_to(source_dir)}: includes {included}/, which {folder} does not link")
                elif included == "tests":
                    failures.append(f"{path.relative_to(source_dir)}: includes tests/")
    for folder in OTHER_FOLDERS:
        for path in sources(source_dir / folder, tracked):
            if "tests" in INCLUDE.findall(path.read_text(errors="replace")):
                failures.append(f"{path.relative_to(source_dir)}: includes tests/")
    for failure in failures:
        print(failure)
    print(f"{len(graph)} libraries checked, {len(failures)} include(s) out of bounds")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
