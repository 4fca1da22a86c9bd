#!/usr/bin/env python3
"""Each file that the build compiles in a batch (CMake's unity build, up to 8
files of a target in one translation unit) also compiles on its own: it
declares or includes everything it uses, and needs no type, function, macro or
using-directive of a file before it in its batch. Each such file is compiled
alone, syntax only (no code generated), with the flags of its batch as the
build's compile_commands.json gives them; any that fails is named with its
batch and the compiler's first lines, and fails the run. The first file of a
batch (and a batch's only file) is left out: nothing comes before it, so the
build compiles it as it would alone.

    CheckUnityBatches.py BUILD_DIR [--jobs N]

BUILD_DIR is a configured build (its generated headers built: the batches
include them), CMAKE_EXPORT_COMPILE_COMMANDS on.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

UNITY = re.compile(r"/Unity/unity_[0-9]+_(c|cxx)\.(c|cxx)$")
INCLUDE = re.compile(r'^#include "(.*)"\s*$')


def batched_files(unity):
    """The files a batch includes, in order."""
    with open(unity, encoding="utf-8") as f:
        return [m.group(1) for m in map(INCLUDE.match, f) if m]


def alone(arguments, source):
    """The batch's compile command for `source` alone, syntax only: the file
    compiled (after -c) replaced, no output and no dependency file."""
    args = []
    drop_next = False
    replace_next = False
    for arg in arguments:
        if drop_next:
            drop_next = False
        elif replace_next:
            replace_next = False
            args.append(source)
        elif arg in ("-o", "-MF", "-MT", "-MQ"):
            drop_next = True
        elif arg == "-c":
            replace_next = True
        elif arg not in ("-MD", "-MMD"):
            args.append(arg)
    return args + ["-fsyntax-only"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    options = parser.parse_args()
    started = time.monotonic()
    with open(os.path.join(options.build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)

    jobs = []
    batches = 0
    for entry in entries:
        unity = entry["file"]
        if not os.path.isabs(unity):
            unity = os.path.join(entry["directory"], unity)
        if not UNITY.search(unity):
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        files = batched_files(unity)
        batches += 1
        for position, source in enumerate(files[1:], start=1):
            jobs.append((entry["directory"], alone(arguments, source), unity, files[:position], source))
    if not batches:
        print(f"no batch in {options.build_dir}/compile_commands.json", file=sys.stderr)
        return 1

    def compile_one(job):
        directory, command, _, _, _ = job
        done = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace")
        return done.returncode, done.stdout

    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for job, (rc, output) in zip(jobs, pool.map(compile_one, jobs)):
            if rc == 0:
                continue
            failures += 1
            _, _, unity, before, source = job
            neighbours = ", ".join(os.path.basename(f) for f in before) or "none"
            print(f"{source} does not compile alone (batch {unity}; before it: {neighbours}):")
            lines = output.splitlines()
            for line in lines[:20]:
                print(f"  {line}")
            if len(lines) > 20:
                print(f"  ... ({len(lines) - 20} more lines)")
    seconds = time.monotonic() - started
    if failures:
        print(f"{failures} of {len(jobs)} files after the first of their batch do not compile alone")
        return 1
    print(f"The {len(jobs)} files after the first of their batch ({batches} batches) compile alone, "
          f"syntax only ({seconds:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
