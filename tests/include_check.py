#!/usr/bin/env python3
"""Fails when a source file of src/ does not compile on its own.

The libraries are built in unity batches: a file is compiled after the others of its
batch, so one that uses a type it never includes still builds when an earlier file of
the batch includes it, and breaks once the files fall into other batches (another batch
size, a file added or renamed). This compiles each file of each library alone, syntax
only, with its library's flags and include view, taken from a configured build's
compile_commands.json.

Usage: include_check.py BUILD_DIR [JOBS]   (JOBS defaults to the number of cores)
       include_check.py --self-test        (the check against a small tree of its own)
"""
import glob
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# An object of an area's library: CMakeFiles/velmora_<area>.dir/...
LIBRARY_OBJECT = re.compile(r"(?:^|/)CMakeFiles/velmora_(\w+)\.dir/")
# Flags that only matter for the object file, or that would add instrumentation work to
# a check that never generates code.
DROP_WITH_VALUE = {"-o", "-c", "-MT", "-MF", "-MQ"}
DROP_PREFIXES = ("-MD", "-MMD", "-fsanitize", "-fno-sanitize", "-g", "--param")


def library_flags(build, src):
    """Each library's compiler and flags, by area, from one of its compile commands."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    flags = {}
    for e in entries:
        args = shlex.split(e["command"]) if "command" in e else e["arguments"]
        out = next((a for i, a in enumerate(args) if i > 0 and args[i - 1] == "-o"), "")
        m = LIBRARY_OBJECT.search(out)
        if not m or not os.path.isdir(os.path.join(src, m.group(1))):
            continue  # not an area's library (a tool's, a test's, the header cache's)
        area = m.group(1)
        kept, skip = [args[0]], False
        for a in args[1:]:
            if skip:
                skip = False
            elif a in DROP_WITH_VALUE:
                skip = True
            elif not a.startswith(DROP_PREFIXES) and a != e.get("file"):
                kept.append(a)
        # The launcher (ccache) cannot cache a syntax-only run; call the compiler itself.
        if os.path.basename(kept[0]) == "ccache":
            kept = kept[1:]
        flags.setdefault(area, (e["directory"], kept))
    return flags


def check(root, build, jobs):
    """The files of src/ under `root` that do not compile alone, and how many were tried."""
    src = os.path.join(root, "src")
    work = []
    for area, (directory, args) in sorted(library_flags(build, src).items()):
        # The same files the library's glob in CMakeLists.txt compiles.
        for f in sorted(glob.glob(os.path.join(src, area, "**", "*.cpp"), recursive=True)):
            work.append((os.path.relpath(f, root), directory, args + ["-fsyntax-only", f]))

    def run(item):
        rel, directory, args = item
        r = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        return rel, r.returncode, r.stderr

    with ThreadPoolExecutor(jobs) as pool:
        return [(rel, err) for rel, rc, err in pool.map(run, work) if rc != 0], len(work)


def self_test():
    """Against a small tree: a batch whose second file leans on the first's include, an
    object outside the areas, and a file that stands alone."""
    sys.dont_write_bytecode = True
    from small_tree import small_tree

    files = {
        "src/lib/ui/thing.h": "#pragma once\nstruct Thing { int n = 1; };\n",
        "src/lib/a.cpp": '#include "lib/ui/thing.h"\nint A() { return Thing{}.n; }\n',
        "src/lib/b.cpp": "int B() { return Thing{}.n; }\n",
        "src/other/c.cpp": "int C() { return 0; }\n",
        "tools/seed.cpp": "int D() { return Missing{}.n; }\n",
    }
    with small_tree(files) as root:
        build = os.path.join(root, "build")
        os.makedirs(build)
        cxx = os.environ.get("CXX", "c++")
        unity = os.path.join(build, "unity.cxx")
        with open(unity, "w", encoding="utf-8") as f:
            f.write(f'#include "{root}/src/lib/a.cpp"\n#include "{root}/src/lib/b.cpp"\n')
        entries = [
            (f"{cxx} -I{root}/src -o CMakeFiles/velmora_lib.dir/Unity/unity_0_cxx.cxx.o -c {unity}", unity),
            (f"{cxx} -o CMakeFiles/velmora_other.dir/src/other/c.cpp.o -c {root}/src/other/c.cpp",
             f"{root}/src/other/c.cpp"),
            (f"{cxx} -o CMakeFiles/velmora_seed.dir/tools/seed.cpp.o -c {root}/tools/seed.cpp", f"{root}/tools/seed.cpp"),
        ]
        with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump([{"directory": build, "command": c, "file": file} for c, file in entries], f)
        # The batch as a whole compiles; only b.cpp alone does not.
        whole = subprocess.run([cxx, f"-I{root}/src", "-fsyntax-only", unity], capture_output=True)
        failed, tried = check(root, build, 2)
        got = [rel for rel, _ in failed]
        if whole.returncode != 0 or got != ["src/lib/b.cpp"] or tried != 3:
            print(f"include check self-test: failed {got} of {tried} (batch alone: {whole.returncode}); "
                  "want ['src/lib/b.cpp'] of 3")
            return 1
    print("include check self-test: ok")
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-2])
        return 2
    build = os.path.abspath(argv[1])
    jobs = int(argv[2]) if len(argv) > 2 else os.cpu_count() or 1
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    failed, tried = check(root, build, jobs)
    if not tried:
        print(f"include check: no library sources found through {build}/compile_commands.json")
        return 2
    for rel, err in failed:
        print(f"{rel} does not compile on its own:\n{err.rstrip()}\n")
    if failed:
        print(f"include check: {len(failed)} of {tried} files do not compile on their own")
        return 1
    print(f"include check: all {tried} library files compile on their own")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
