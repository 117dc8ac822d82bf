#!/usr/bin/env python3
"""Times halvarn-gen against the reference disassembler on prepared workloads.

For each workload (built by prepare-workloads.sh under bench/work/<name>/) the
runner takes turns running
    halvarn-gen --exefs ExeFS --romfs RomFS --keys prod.keys --out out
    aarch64-linux-gnu-objdump -d --no-show-raw-insn text.elf > objdump.txt
(the order rotates every round so no side always runs on a warm cache; both
write into the workload's folder), then prints the median wall time of each,
their ratio, CPU seconds, the generator's throughput in MB of .text per
second, its peak resident memory (getrusage of the child) and bytes of peak
memory per byte of .text, the output size and a SHA-256 digest of the output
tree. The digest masks the two timestamp lines of provenance.toml, so equal
digests mean byte-identical output.

With --baseline, a second halvarn-gen build (say, the one before a change)
takes its turns in the same rounds, writing into out-baseline/, and the two
output digests are compared.

With several workloads it also compares time per MB of .text between them
(the linear-scaling check) against the largest one.
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
WORK_DIR = os.path.join(BENCH_DIR, "work")
OBJDUMP = "aarch64-linux-gnu-objdump"
TIMESTAMP_LINE = re.compile(rb"^(# Generated on: |build_timestamp = ).*$", re.MULTILINE)


def run_measured(argv, cwd, stdout_path=None):
    """Runs argv to completion; returns (wall seconds, peak RSS bytes, exit code,
    user CPU seconds, system CPU seconds)."""
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        process = subprocess.Popen(argv, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    finally:
        if stdout_path:
            stdout.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    # ru_maxrss is in kilobytes on Linux.
    return wall, usage.ru_maxrss * 1024, process.returncode, usage.ru_utime, usage.ru_stime


def tree_digest(root):
    """SHA-256 over every file's relative path and contents, in sorted order."""
    digest = hashlib.sha256()
    total = 0
    for directory, subdirectories, files in os.walk(root):
        subdirectories.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            digest.update(relative.encode() + b"\0")
            size = os.path.getsize(path)
            total += size
            if name == "provenance.toml":
                with open(path, "rb") as handle:
                    digest.update(TIMESTAMP_LINE.sub(rb"\1<masked>", handle.read()))
            else:
                with open(path, "rb") as handle:
                    while True:
                        chunk = handle.read(1 << 22)
                        if not chunk:
                            break
                        digest.update(chunk)
            digest.update(b"\0")
    return digest.hexdigest(), total


def median_cpu(cpu):
    return statistics.median(user for user, _ in cpu), statistics.median(system for _, system in cpu)


def bench_workload(name, generator, runs, keep_output, baseline=None):
    work = os.path.join(WORK_DIR, name)
    text_bytes = os.path.getsize(os.path.join(work, "text.bin"))
    listing = os.path.join(work, "objdump.txt")
    ref_argv = [OBJDUMP, "-d", "--no-show-raw-insn", "text.elf"]

    # Each generator writes its own tree next to the listing, in the same
    # folder: halvarn-gen into out/, a baseline build into out-baseline/.
    generators = [("halvarn-gen", generator, "out")]
    if baseline:
        generators.append(("baseline", baseline, "out-baseline"))
    times = {label: [] for label, _, _ in generators}
    rss = {label: [] for label, _, _ in generators}
    # CPU seconds (user, system) of each run: less disturbed than wall time
    # by other processes on a shared machine.
    cpu = {label: [] for label, _, _ in generators}
    ref_times, ref_rss, ref_cpu = [], [], []

    def generator_step(label, path, out_name):
        def step():
            out_dir = os.path.join(work, out_name)
            shutil.rmtree(out_dir, ignore_errors=True)
            argv = [path, "--exefs", "ExeFS", "--romfs", "RomFS", "--keys", "prod.keys", "--out", out_name]
            wall, peak, code, user, system = run_measured(argv, work)
            if code != 0:
                sys.exit(f"{name}: {label} exited with {code}")
            times[label].append(wall)
            cpu[label].append((user, system))
            rss[label].append(peak)
        return step

    def run_reference():
        wall, peak, code, user, system = run_measured(ref_argv, work, listing)
        if code != 0:
            sys.exit(f"{name}: {OBJDUMP} exited with {code}")
        ref_times.append(wall)
        ref_cpu.append((user, system))
        ref_rss.append(peak)

    steps = [generator_step(label, path, out_name) for label, path, out_name in generators] + [run_reference]
    for round_number in range(runs):
        # Rotate the order every round so no program always runs first.
        shift = round_number % len(steps)
        for step in steps[shift:] + steps[:shift]:
            step()

    digests = {}
    for label, _, out_name in generators:
        out_dir = os.path.join(work, out_name)
        digests[label] = tree_digest(out_dir)
        if not keep_output:
            shutil.rmtree(out_dir, ignore_errors=True)
    listing_bytes = os.path.getsize(listing)
    os.remove(listing)

    megabytes = text_bytes / 1e6
    ref_median = statistics.median(ref_times)
    ref_user, ref_system = median_cpu(ref_cpu)
    gen_median = statistics.median(times["halvarn-gen"])
    result = {
        "name": name,
        "text_bytes": text_bytes,
        "gen_median": gen_median,
        "ref_median": ref_median,
        "seconds_per_mb": gen_median / megabytes,
    }
    print(f"== {name}: {text_bytes} bytes of .text ({megabytes:.2f} MB), {runs} rotating runs")
    print(f"  objdump -d    median {ref_median:8.3f} s  (runs: {', '.join(f'{t:.3f}' for t in ref_times)});"
          f" CPU {ref_user:.3f} user + {ref_system:.3f} system; peak RSS {max(ref_rss) / 1e6:.1f} MB;"
          f" listing {listing_bytes / 1e6:.1f} MB")
    for label, _, _ in generators:
        median = statistics.median(times[label])
        user, system = median_cpu(cpu[label])
        peak = max(rss[label])
        digest, output_bytes = digests[label]
        print(f"  {label}")
        print(f"    wall        median {median:8.3f} s  (runs: {', '.join(f'{t:.3f}' for t in times[label])})")
        print(f"    ratio       {median / ref_median:8.3f}  (to objdump's wall time; target <= 0.25)")
        print(f"    CPU         {user:.3f} user + {system:.3f} system; ratio {(user + system) / (ref_user + ref_system):.3f}"
              " to objdump's")
        print(f"    throughput  {megabytes / median:8.2f} MB/s of .text  (objdump {megabytes / ref_median:.2f} MB/s)")
        print(f"    peak RSS    {peak / 1e6:8.1f} MB  = {peak / text_bytes:.1f} bytes per .text byte  (target <= 35)")
        print(f"    output      {output_bytes} bytes ({output_bytes / 1e6:.1f} MB)")
        print(f"    digest      {digest}")
    if baseline:
        same = digests["halvarn-gen"][0] == digests["baseline"][0]
        print(f"  output        {'identical to' if same else 'DIFFERS from'} the baseline's")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--generator", required=True, help="path of the built halvarn-gen")
    parser.add_argument("--runs", type=int, default=3, help="rounds per workload (default 3)")
    parser.add_argument("--keep-output", action="store_true", help="leave bench/work/<name>/out in place")
    parser.add_argument("--baseline", help="another halvarn-gen build, run side by side (before/after comparisons)")
    parser.add_argument("workloads", nargs="*", default=["crypto", "llvm"],
                        help="workload names under bench/work (default: crypto llvm)")
    arguments = parser.parse_args()
    if arguments.runs < 1:
        parser.error("--runs must be at least 1")
    generator = os.path.abspath(arguments.generator)
    baseline = os.path.abspath(arguments.baseline) if arguments.baseline else None
    if shutil.which(OBJDUMP) is None:
        sys.exit(f"{OBJDUMP} not found: run bench/prepare-workloads.sh first")
    for name in arguments.workloads:
        if not os.path.isfile(os.path.join(WORK_DIR, name, "ExeFS", "main")):
            sys.exit(f"workload {name} is not prepared: run bench/prepare-workloads.sh BUILD_DIR {name}")

    print(f"host: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.2f} (shared machine: expect noise)")
    results = [bench_workload(name, generator, arguments.runs, arguments.keep_output, baseline)
               for name in arguments.workloads]
    if len(results) > 1:
        largest = max(results, key=lambda result: result["text_bytes"])
        print(f"== scaling (time per MB of .text against {largest['name']}; target within 25%)")
        for result in results:
            relative = result["seconds_per_mb"] / largest["seconds_per_mb"]
            print(f"  {result['name']:10s} {result['seconds_per_mb'] * 1000:8.1f} ms/MB  {relative:6.3f} x")


if __name__ == "__main__":
    main()
