#!/usr/bin/env python3
"""Exact mode against qemu-aarch64 and native code, side by side.

Builds every benchmark program three ways from the same source and library
versions: natively for x86-64 (gcc, Debian's amd64 static libraries), as a
stripped static-PIE AArch64 binary run under qemu-aarch64, and that binary
recompiled through `halvarn-gen --exact` and built with each host compiler
(-O2, through the installed CMake package). Checks that all print the same,
runs them in turns (the order rotates every round, so load from elsewhere
falls on all of them alike), and reports CPU seconds (user + system of the
child): medians with min/max, speed-up over qemu, slowdown against native,
the recompiled build time and the geometric means. Writes results.md and
results.json into the cache directory (default BUILD/bench-exact).

With --baseline-prefix (a copy of an installed package from before a change)
each compiler's build is also made with that generator and runtime and runs
in the same rounds, as "<compiler>-before": before/after figures measured
side by side, under the same load.

The AArch64 toolchain, Debian's arm64 libraries and the recompilation are
the ones of scripts/exact-corpus.sh (scripts/exact-common.sh).
"""

import argparse
import hashlib
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMON = os.path.join(ROOT, "scripts", "exact-common.sh")
SOURCES = os.path.join(ROOT, "bench", "exact", "programs")
# The same source must compute the same bits on both architectures: no
# fused multiply-add where the source has none (AArch64 gcc contracts by
# default, x86-64 without FMA cannot).
COMMON_FLAGS = ["-O2", "-ffp-contract=off"]


@dataclass
class Program:
    name: str
    source: str = ""            # file under programs/, or "" for a packaged binary
    libraries: list = field(default_factory=list)
    arguments: list = field(default_factory=list)
    quick_arguments: list = field(default_factory=list)
    native_environment: dict = field(default_factory=dict)
    guest_environment: dict = field(default_factory=dict)
    binary_of: str = ""         # shares another program's binaries (same build, other arguments)
    input_megabytes: float = 0  # busybox applets read BUILD/bench-exact/input.bin of this size


PROGRAMS = [
    Program("integer", "integer.c", arguments=["10000000"], quick_arguments=["500000"]),
    Program("calls", "calls.cpp", arguments=["3"], quick_arguments=["1"]),
    Program("strings", "strings.c", arguments=["4"], quick_arguments=["1"]),
    Program("floating_point", "floating_point.c", arguments=["1"], quick_arguments=["1"]),
    Program("zlib", "zlib.c", ["-lz"], ["8"], ["1"]),
    Program("lz4", "lz4.c", ["-llz4"], ["12"], ["1"]),
    Program("crypto", "crypto.c", ["-lcrypto"], ["32"], ["2"]),
    # The same binaries with the libraries' CPU-feature probes answered "none":
    # OpenSSL's generic C, on each side.
    Program("crypto_generic", arguments=["32"], quick_arguments=["2"], binary_of="crypto",
            native_environment={"OPENSSL_ia32cap": "0:0"}, guest_environment={"OPENSSL_armcap": "0"}),
    Program("busybox_sha256sum", arguments=["sha256sum"], quick_arguments=["sha256sum"], input_megabytes=64),
    Program("busybox_gzip", arguments=["gzip", "-c"], quick_arguments=["gzip", "-c"], input_megabytes=24),
    Program("busybox_bzip2", arguments=["bzip2", "-c"], quick_arguments=["bzip2", "-c"], input_megabytes=8),
]
QUICK_INPUT_MEGABYTES = 1
VARIANTS = ["native", "qemu"]  # then the recompiled builds: "gcc", "clang", "gcc-before"...
BEFORE = "-before"


def common(function, *arguments, capture=False):
    """Runs one function of scripts/exact-common.sh."""
    command = ["bash", "-c", 'source "$0"; "$@"', COMMON, function, *arguments]
    result = subprocess.run(command, check=False, text=True,
                            stdout=subprocess.PIPE if capture else None)
    if result.returncode != 0:
        sys.exit(f"bench-exact: {function} failed")
    return result.stdout.strip() if capture else None


def digest_files(paths):
    h = hashlib.sha256()
    for path in paths:
        if os.path.isdir(path):
            for directory, _, files in sorted(os.walk(path)):
                for name in sorted(files):
                    with open(os.path.join(directory, name), "rb") as f:
                        h.update(name.encode())
                        h.update(f.read())
        elif os.path.exists(path):
            with open(path, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def up_to_date(output, sources):
    return os.path.exists(output) and all(os.path.getmtime(output) >= os.path.getmtime(s) for s in sources)


def make_input(path, megabytes):
    """Text-like, compressible, deterministic input for the busybox applets."""
    size = int(megabytes * (1 << 20))
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    words = [b"exact", b"mode", b"recompiled", b"qemu", b"native", b"aarch64", b"speed", b"the", b"of", b"and"]
    chunk = bytearray()
    state = 1
    while len(chunk) < (1 << 20):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        chunk += words[state % len(words)] + (b"\n" if state % 11 == 0 else b" ")
        if state % 7 == 0:
            chunk += b"%d" % (state & 0xFFFF)
    del chunk[1 << 20:]
    with open(path, "wb") as f:
        whole, rest = divmod(size, 1 << 20)
        for i in range(whole):
            f.write(bytes(chunk[i % 251:]) + bytes(chunk[:i % 251]))
        f.write(bytes(chunk[:rest]))


class Bench:
    def __init__(self, options):
        self.options = options
        self.build = os.path.abspath(options.build)
        self.cache = os.path.abspath(options.cache or os.path.join(self.build, "bench-exact"))
        self.prefix = os.path.join(self.cache, "prefix")
        self.arm64_root = os.path.join(self.cache, "arm64-root")
        self.busybox_roots = {"arm64": os.path.join(self.cache, "busybox-arm64"),
                              "amd64": os.path.join(self.cache, "busybox-amd64")}
        os.makedirs(self.cache, exist_ok=True)
        self.executables = {}   # (program, variant) -> command prefix
        self.build_seconds = {}  # (program, variant) -> seconds of halvarn-gen + host build
        # Recompiled variants: label -> (host compiler, installed package).
        if options.prefix:
            self.prefix = os.path.abspath(options.prefix)
        self.recompiled = {c: (c, self.prefix) for c in options.compilers}
        if options.baseline_prefix:
            for c in options.compilers:
                self.recompiled[c + BEFORE] = (c, os.path.abspath(options.baseline_prefix))

    def log(self, text):
        print(text, flush=True)

    def input_path(self, program):
        megabytes = QUICK_INPUT_MEGABYTES if self.options.quick else program.input_megabytes
        return os.path.join(self.cache, f"input-{megabytes:g}MB.bin")

    def arguments(self, program):
        arguments = list(program.quick_arguments if self.options.quick else program.arguments)
        if program.input_megabytes:
            arguments.append(self.input_path(program))
        return arguments

    def prepare(self, programs):
        if not self.options.prefix:
            self.log("== installing halvarn-gen and the runtime")
            common("install_generator", self.build, self.prefix)
        if any(p.libraries for p in programs):
            common("fetch_arm64_libraries", self.arm64_root)
        if any(p.input_megabytes for p in programs):
            common("fetch_packages", self.busybox_roots["arm64"], "busybox-static:arm64")
            common("fetch_packages", self.busybox_roots["amd64"], "busybox-static")
        for program in programs:
            if program.binary_of:
                continue
            self.build_program(program)
            if program.input_megabytes:
                make_input(self.input_path(program), QUICK_INPUT_MEGABYTES if self.options.quick
                           else program.input_megabytes)

    def build_program(self, program):
        binaries = os.path.join(self.cache, "bin")
        os.makedirs(binaries, exist_ok=True)
        native = os.path.join(binaries, program.name + ".x86_64")
        guest = os.path.join(binaries, program.name + ".aarch64")
        if program.source:
            source = os.path.join(SOURCES, program.source)
            if not up_to_date(native, [source]):
                driver = "g++" if source.endswith(".cpp") else "gcc"
                self.log(f"== {program.name}: native build")
                extra = ["-lpthread"] if "-lcrypto" in program.libraries else []
                # libcrypto's warnings about getaddrinfo and dlopen in static programs are not read.
                result = subprocess.run([driver, *COMMON_FLAGS, "-static", "-o", native, source, *program.libraries,
                                         *extra, "-lm"], stderr=subprocess.PIPE, text=True)
                if result.returncode != 0:
                    sys.exit(f"bench-exact: the native build of {program.name} failed:\n{result.stderr}")
            if not up_to_date(guest, [source]):
                self.log(f"== {program.name}: AArch64 build")
                environment = dict(os.environ, aarch64_libraries=" ".join(program.libraries))
                command = ["bash", "-c", 'source "$0"; "$@"', COMMON, "aarch64_compile", "gcc", self.arm64_root,
                           guest, source, *COMMON_FLAGS]
                if subprocess.run(command, env=environment).returncode != 0:
                    sys.exit(f"bench-exact: the AArch64 build of {program.name} failed")
        else:
            # A real Debian arm64 package; its amd64 build is the native reference.
            for path, root in ((guest, "arm64"), (native, "amd64")):
                if not os.path.exists(path):
                    shutil.copy(os.path.join(self.busybox_roots[root], "bin", "busybox"), path)
        self.executables[(program.name, "native")] = [native]
        self.executables[(program.name, "qemu")] = ["qemu-aarch64", guest]
        for label in self.recompiled:
            self.recompile(program, guest, label)

    def recompile(self, program, guest, label):
        compiler, prefix = self.recompiled[label]
        # One build per binary, generator, runtime and compiler: a change makes
        # a new one, and the build from before it stays for --baseline-prefix.
        key = digest_files([guest, os.path.join(prefix, "bin"), os.path.join(prefix, "include"),
                            os.path.join(prefix, "lib"), shutil.which(compiler) or compiler])
        name = f"{program.name}.{compiler}.{key[:12]}"
        work = os.path.join(self.cache, "work", name)
        stamp = os.path.join(self.cache, "work", name + ".key")
        executable = os.path.join(work, "build", "recompiled")
        record = os.path.join(self.cache, "work", name + ".seconds")
        if self.options.rebuild or not (os.path.exists(stamp) and open(stamp).read() == key
                                        and os.path.exists(executable)):
            if self.options.only_built:
                self.log(f"== {program.name}: no {label} build, left out (--only-built)")
                return
            self.log(f"== {program.name}: recompiling with {label}")
            start = time.monotonic()
            # An empty build type: the package's -O2.
            path = common("recompile", guest, work, prefix, compiler, "-DCMAKE_BUILD_TYPE=", capture=True)
            seconds = time.monotonic() - start
            assert path == executable, path
            with open(record, "w") as f:
                f.write(f"{seconds:.1f}")
            with open(stamp, "w") as f:
                f.write(key)
        self.build_seconds[(program.name, label)] = float(open(record).read())
        self.executables[(program.name, label)] = [executable]

    def run_once(self, program, variant, scratch):
        binary_name = program.binary_of or program.name
        if (binary_name, variant) not in self.executables:
            return None, None
        command = self.executables[(binary_name, variant)] + self.arguments(program)
        environment = dict(os.environ)
        environment.update(program.native_environment if variant == "native" else program.guest_environment)
        with open(scratch + ".out", "wb") as out, open(scratch + ".err", "wb") as err:
            process = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=environment)
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
        seconds = usage.ru_utime + usage.ru_stime
        output = digest_files([scratch + ".out"]) + f" status {process.returncode}"
        return seconds, output

    def measure(self, programs, variants):
        times = {(p.name, v): [] for p in programs for v in variants}
        outputs = {}
        mismatches = []
        scratch = os.path.join(self.cache, "scratch")
        os.makedirs(scratch, exist_ok=True)
        for round_index in range(self.options.runs):
            for program in programs:
                shift = round_index % len(variants)
                for variant in variants[shift:] + variants[:shift]:
                    path = os.path.join(scratch, f"{program.name}.{variant}")
                    seconds, output = self.run_once(program, variant, path)
                    if seconds is None:
                        continue
                    times[(program.name, variant)].append(seconds)
                    reference = outputs.setdefault(program.name, (variant, output, path))
                    if output != reference[1]:
                        shutil.copy(path + ".out", path + f".out.{round_index}")
                        mismatches.append(f"{program.name}: {variant} printed other than {reference[0]} "
                                          f"(round {round_index + 1}; {path}.out.{round_index}, {reference[2]}.out)")
            self.log(f"   round {round_index + 1} of {self.options.runs} done")
        return times, mismatches

    def report(self, programs, variants, times, mismatches):
        compilers = [v for v in variants if v not in VARIANTS]
        rows = []
        for program in programs:
            row = {"program": program.name, "arguments": self.arguments(program)}
            for variant in variants:
                samples = times[(program.name, variant)]
                if samples:
                    row[variant] = {"median": statistics.median(samples), "min": min(samples), "max": max(samples),
                                    "samples": samples}
            for compiler in compilers:
                if compiler not in row:
                    continue
                recompiled = row[compiler]["median"]
                row[compiler]["speedup_over_qemu"] = row["qemu"]["median"] / recompiled
                row[compiler]["slowdown_vs_native"] = recompiled / row["native"]["median"]
                row[compiler]["build_seconds"] = self.build_seconds[(program.binary_of or program.name, compiler)]
            for compiler in compilers:
                if compiler in row and compiler + BEFORE in row:
                    row[compiler]["speedup_over_before"] = row[compiler + BEFORE]["median"] / row[compiler]["median"]
            rows.append(row)

        def geometric_mean(values):
            return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")

        def over(c, key):  # the rows that have the figure (with --only-built, not all do)
            return [r[c][key] for r in rows if c in r and key in r[c]]

        means = {c: {"speedup_over_qemu": geometric_mean(over(c, "speedup_over_qemu")),
                     "slowdown_vs_native": geometric_mean(over(c, "slowdown_vs_native")),
                     "programs": len(over(c, "speedup_over_qemu"))}
                 for c in compilers}
        changed = [c for c in compilers if c + BEFORE in compilers]
        for c in changed:
            means[c]["speedup_over_before"] = geometric_mean(over(c, "speedup_over_before"))
        result = {"runs": self.options.runs, "quick": self.options.quick, "unit": "CPU seconds (user + system)",
                  "compilers": compilers, "rows": rows, "geometric_means": means, "mismatches": mismatches,
                  "date": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())}

        def cell(entry):
            if entry is None:
                return "—"
            return f"{entry['median']:.2f} ({entry['min']:.2f}–{entry['max']:.2f})"

        lines = [f"CPU seconds, median (min–max) of {self.options.runs} interleaved runs"
                 f"{', quick inputs' if self.options.quick else ''}; {result['date']}", ""]
        header = ["program", "native", "qemu"] + [f"recompiled {c}" for c in compilers]
        header += [f"over qemu ({' / '.join(compilers)})", f"vs native ({' / '.join(compilers)})",
                   f"build s ({' / '.join(compilers)})"]
        if changed:
            header.append(f"after over before ({' / '.join(changed)})")
        lines.append("| " + " | ".join(header) + " |")
        lines.append("|" + "---|" * len(header))
        for row in rows:
            def figure(c, key, form):
                return form.format(row[c][key]) if c in row and key in row[c] else "—"

            cells = [row["program"], cell(row["native"]), cell(row["qemu"])] + [cell(row.get(c)) for c in compilers]
            cells.append(" / ".join(figure(c, "speedup_over_qemu", "{:.2f} ×") for c in compilers))
            cells.append(" / ".join(figure(c, "slowdown_vs_native", "{:.2f} ×") for c in compilers))
            cells.append(" / ".join(figure(c, "build_seconds", "{:.0f}") for c in compilers))
            if changed:
                cells.append(" / ".join(figure(c, "speedup_over_before", "{:.2f} ×") for c in changed))
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")
        lines.append("Geometric mean: " + "; ".join(
            f"{c} {means[c]['speedup_over_qemu']:.2f} × faster than qemu, {means[c]['slowdown_vs_native']:.2f} × "
            f"native's time ({means[c]['programs']} programs)" for c in compilers))
        if changed:
            lines.append("After over before: " + "; ".join(
                f"{c} {means[c]['speedup_over_before']:.2f} ×" for c in changed))
        if mismatches:
            lines += ["", "OUTPUT MISMATCHES:"] + [f"- {m}" for m in mismatches]
        text = "\n".join(lines) + "\n"
        with open(os.path.join(self.cache, "results.md"), "w") as f:
            f.write(text)
        with open(os.path.join(self.cache, "results.json"), "w") as f:
            json.dump(result, f, indent=1)
        print(text)
        print(f"(written to {self.cache}/results.md and results.json)")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="configured build directory")
    parser.add_argument("--cache", help="binaries, recompiled builds and results (default BUILD/bench-exact)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each build (default 3)")
    parser.add_argument("--programs", default="", help="names, separated by spaces or commas (default: all)")
    parser.add_argument("--compilers", default="gcc clang", help="host compilers for the recompiled C")
    parser.add_argument("--quick", action="store_true", help="small inputs (a check, not a measurement)")
    parser.add_argument("--rebuild", action="store_true", help="recompile even when nothing changed")
    parser.add_argument("--only-built", action="store_true",
                        help="leave out recompiled builds not made yet instead of making them")
    parser.add_argument("--prefix", help="an installed package to use as it is (default: installed from BUILD)")
    parser.add_argument("--baseline-prefix", help="an installed package from before a change, measured beside")
    options = parser.parse_args(argv)
    known = {p.name: p for p in PROGRAMS}
    names = options.programs.replace(",", " ").split()
    unknown = [n for n in names if n not in known]
    if unknown:
        parser.error(f"unknown program(s) {' '.join(unknown)}; known: {' '.join(known)}")
    options.programs = [known[n] for n in names] if names else list(PROGRAMS)
    options.compilers = options.compilers.replace(",", " ").split()
    if not options.compilers or any(c not in ("gcc", "clang") for c in options.compilers):
        parser.error("--compilers takes gcc and/or clang")
    if options.runs < 1:
        parser.error("--runs must be at least 1")
    return options


def main(argv):
    options = parse_arguments(argv)
    bench = Bench(options)
    programs = options.programs
    # A program that shares another's binaries needs that one built.
    to_build = list(programs)
    for program in programs:
        if program.binary_of and all(p.name != program.binary_of for p in to_build):
            to_build.append(next(p for p in PROGRAMS if p.name == program.binary_of))
    bench.prepare(to_build)
    variants = VARIANTS + list(bench.recompiled)
    bench.log(f"== measuring: {len(programs)} programs × {len(variants)} builds × {options.runs} runs")
    times, mismatches = bench.measure(programs, variants)
    bench.report(programs, variants, times, mismatches)
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
