#!/usr/bin/env python3
"""Runs every benchmark of gptmend against its yardstick in one run and prints the ratios.

usage: bench/run.py BUILD_DIR [--cli]   (needs a display for the window figures: run it under xvfb-run)
       --cli measures gptmend-cli alone: no display, and a build without the window will do.
"""
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import verify_bounds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV = dict(os.environ, QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-background-networking")


def paired(ours_cmd, bare_cmd, runs, before=None):
    """Median wall times in ms of ours_cmd and bare_cmd, run alternately so both see the same machine.
    before, if given, runs ahead of every single run (untimed)."""
    ours, bare = [], []
    for _ in range(runs):
        for cmd, times in ((ours_cmd, ours), (bare_cmd, bare)):
            if before:
                before()
            start = time.perf_counter()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
            times.append((time.perf_counter() - start) * 1000)
    return statistics.median(ours), statistics.median(bare)


def paired_rss(ours_cmd, bare_cmd, runs):
    """Like paired, and also the largest peak RSS in KiB that each command reached, as GNU time
    reports it (a child of this process would count this process's own memory as its peak)."""
    times = {0: [], 1: []}
    rss = {0: 0, 1: 0}
    for _ in range(runs):
        for which, cmd in ((0, ours_cmd), (1, bare_cmd)):
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-f", "peak_rss_kib %M"] + cmd, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, env=ENV, text=True)
            times[which].append((time.perf_counter() - start) * 1000)
            if done.returncode not in (0, 1):
                raise RuntimeError(f"{cmd} failed with {done.returncode}: {done.stderr}")
            peak = [line for line in done.stderr.splitlines() if line.startswith("peak_rss_kib ")][-1]
            rss[which] = max(rss[which], int(peak.split()[1]))
    return statistics.median(times[0]), statistics.median(times[1]), rss[0], rss[1]


def full_dump(work):
    """The first 34 sectors of a 256 MiB disk that sgdisk filled with 128 partitions of 1 MiB."""
    disk = os.path.join(work, "full.raw")
    subprocess.run(["truncate", "-s", "256M", disk], check=True)
    made = ["sgdisk"] + [f"-n{i}:0:+1M" for i in range(1, 129)] + [disk]
    subprocess.run(made, check=True, stdout=subprocess.DEVNULL)
    image = os.path.join(work, "full.img")
    subprocess.run(["dd", "if=" + disk, "of=" + image, "bs=512", "count=34", "status=none"], check=True)
    os.remove(disk)
    return image


def median_ms(cmd, runs, env=ENV):
    """Median wall time in ms of cmd, which may end with status 1 (a search that found nothing, or
    could not read everything)."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, text=True)
        times.append((time.perf_counter() - start) * 1000)
        if done.returncode not in (0, 1):
            raise RuntimeError(f"{cmd} failed with {done.returncode}: {done.stderr}")
    return statistics.median(times)


def failshim(build):
    """The shim that makes reads fail (tests/cli/failshim.c), as the bench or the test build has it."""
    for path in (os.path.join(build, "bench", "libbench_failshim.so"), os.path.join(build, "tests", "cli", "libfailshim.so")):
        if os.path.exists(path):
            return path
    return None


def find_disk(path):
    """A 1 GiB disk full of old data, with three filesystems whose partition tables are gone."""
    subprocess.run(["dd", "if=/dev/urandom", "of=" + path, "bs=4M", "count=256", "status=none"], check=True)
    work = os.path.dirname(path)
    for mkfs, mib, first in ((["mkfs.ext4", "-q"], 256, 2048), (["mkntfs", "-q", "-F", "-Q"], 128, 526336),
                             (["mkfs.vfat", "-F", "32"], 100, 788480)):
        part = os.path.join(work, "part")
        subprocess.run(["truncate", "-s", f"{mib}M", part], check=True)
        subprocess.run(mkfs + [part], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["dd", "if=" + part, "of=" + path, "bs=512", f"seek={first}", "conv=notrunc", "status=none"], check=True)
        os.remove(part)
    subprocess.run(["dd", "if=/dev/zero", "of=" + path, "bs=512", "count=34", "conv=notrunc", "status=none"], check=True)


def bytes_read(cmd, path):
    """The bytes that cmd read from the file at path, counted by strace over every read and pread of it;
    None when strace is missing."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile(prefix="gptmend-strace-") as trace:
        subprocess.run(["strace", "-f", "-y", "-e", "trace=read,pread64", "-o", trace.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
        total = 0
        marker = "<" + os.path.realpath(path) + ">"
        for line in open(trace.name, errors="replace"):
            if marker in line and " = " in line:
                result = line.rsplit(" = ", 1)[1].split()[0]
                if result.isdigit():
                    total += int(result)
        return total


def until_line(cmd, word):
    """Wall time in ms from start until cmd prints a line beginning with word; returns (ms, line)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV, text=True)
    for line in proc.stdout:
        if line.startswith(word):
            elapsed = (time.perf_counter() - start) * 1000
            proc.wait(timeout=30)
            return elapsed, line.strip()
    proc.wait(timeout=30)
    raise RuntimeError(f"{cmd} never printed {word}")


def serve_forum():
    folder = os.path.join(ROOT, "tests", "data", "forum")

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=folder, **kw)

        def guess_type(self, path):
            return "text/html; charset=utf-8"

        def translate_path(self, path):
            return super().translate_path(path.split("?")[0])

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/forum.php"


def main(build, cli_only=False):
    window = os.path.join(build, "bench", "window_bench")
    cli = os.path.join(build, "cli", "gptmend-cli")
    results = []
    diagnostics = []

    if not cli_only:
        # Start to first paint, alternating so that both see the same machine.
        bare, ours = [], []
        for _ in range(10):
            bare.append(until_line([window, "startup", "bare"], "painted")[0])
            ours.append(until_line([window, "startup", "gptmend"], "painted")[0])
        results.append(("start to window shown", statistics.median(ours), statistics.median(bare), "ms", 1.3))

        server, url = serve_forum()
        bare_rss = statistics.median(int(until_line([window, "memory", "bare", url], "peak_rss_kib")[1].split()[1]) for _ in range(3))
        our_rss = statistics.median(int(until_line([window, "memory", "gptmend", url], "peak_rss_kib")[1].split()[1]) for _ in range(3))
        server.shutdown()
        results.append(("peak RSS after the forum page loaded", our_rss / 1024, bare_rss / 1024, "MiB", 1.2))

    work = tempfile.mkdtemp(prefix="gptmend-bench-")
    try:
        image = full_dump(work)
        if not cli_only:
            out = subprocess.run([window, "analysis", image, "40"], check=True, capture_output=True, text=True, env=ENV).stdout
            figures = dict(line.split() for line in out.splitlines() if line.strip())
            results.append(("分析内容 on 128 entries, click to 分析完毕!", float(figures["analysis_window_ms"]),
                            float(figures["analysis_null_sink_ms"]), "ms", 3.0))
            # Where the time goes: the same with the window hidden (no painting), which leaves the
            # hand-over of each call to the UI thread and back.
            diagnostics.append(("分析内容, window hidden", float(figures["analysis_hidden_window_ms"]),
                                float(figures["analysis_null_sink_ms"]), "ms"))

        # Both make one 17 KiB file durable: the repair its IMAGE-Fix (in memory, one replacement:
        # the temporary file flushed and renamed over the old one), dd its copy.
        copy = os.path.join(work, "copy")
        ours, bare = paired([cli, "repair", image], ["dd", "if=" + image, "of=" + copy, "conv=fsync", "status=none"], 30)
        results.append(("gptmend-cli repair on 128 entries, against dd conv=fsync", ours, bare, "ms", 1.5))
        # Where the time goes: the program's start and its work without the flushes (scan reads the
        # same image and writes nothing), against dd's copy without its flush.
        ours, bare = paired([cli, "scan", image], ["dd", "if=" + image, "of=" + copy, "status=none"], 30)
        diagnostics.append(("gptmend-cli scan, against dd without conv=fsync", ours, bare, "ms"))
        ours, bare = paired([cli, "--version"], ["/bin/true"], 50)
        results.append(("gptmend-cli --version, against /bin/true", ours, bare, "ms", 1.2))

        disk = os.path.join(work, "disk.raw")
        subprocess.run(["truncate", "-s", "1G", disk], check=True)
        subprocess.run(["sgdisk", "-n", "1:2048:+256M", "-n", "2:0:+512M", disk], check=True, stdout=subprocess.DEVNULL)
        ours, bare = paired([cli, "verify", disk], ["sgdisk", "-v", disk], 20)
        results.append(("gptmend-cli verify on a 1 GiB disk, against sgdisk -v", ours, bare, "ms", 1.0))

        found = os.path.join(work, "find.raw")
        find_disk(found)
        read = ["dd", "if=" + found, "of=/dev/null", "bs=4M", "status=none"]
        # Memory is bounded by the read block, whatever the disk's size: compared with dd's own 4 MiB.
        ours, bare, our_rss, dd_rss = paired_rss([cli, "find", found], read, 10)
        results.append(("gptmend-cli find on a 1 GiB disk, against dd bs=4M", ours, bare, "ms", 1.5))
        diagnostics.append(("gptmend-cli find, peak RSS against dd's", our_rss / 1024, dd_rss / 1024, "MiB"))
        # The quick search with its check of the space that no row covers: the disk's free space is old
        # data, which the check samples (reusing the scan's reads) and names. What it reads, against one
        # read of the whole disk: on a real disk the reads are the time.
        got = bytes_read([cli, "find", found], found)
        if got is not None:
            results.append(("gptmend-cli find on a 1 GiB disk with the unclaimed-data check, bytes read against one read of the disk",
                            got / 2**20, os.path.getsize(found) / 2**20, "MiB", 0.2))
        else:
            print("no strace: the bytes the quick search reads are left out", file=sys.stderr)
        ours, bare, our_rss, dd_rss = paired_rss([cli, "find", "--deep", found], read, 10)
        results.append(("gptmend-cli find --deep on a 1 GiB disk, against dd bs=4M", ours, bare, "ms", 1.2))
        diagnostics.append(("gptmend-cli find --deep, peak RSS against dd's", our_rss / 1024, dd_rss / 1024, "MiB"))

        # A dying disk: 65 MiB of the free space that fail to read, each read there failing after
        # 20 ms as the kernel's retries take (the shim). The search goes round the stretch and names
        # it: it may take twice the healthy disk's time and 5 s more.
        shim = failshim(build)
        if shim:
            failing = dict(ENV, LD_PRELOAD=shim, FAILSHIM_OP="read", FAILSHIM_MATCH=os.path.basename(found),
                           FAILSHIM_BAD=f"{600 << 20}-{665 << 20}", FAILSHIM_DELAY_MS="20")
            for deep in ([], ["--deep"]):
                healthy = median_ms([cli, "find", found] + deep, 5)
                ours = median_ms([cli, "find", found] + deep, 5, failing)
                name = "gptmend-cli find" + (" --deep" if deep else "")
                results.append((f"{name} with 65 MiB unreadable, against twice the healthy disk's time + 5 s", ours,
                                2 * healthy + 5000, "ms", 1.0))
                diagnostics.append((f"{name} with 65 MiB unreadable, against the healthy disk", ours, healthy, "ms"))
        else:
            print("no failshim built: the figures of a failing disk are left out", file=sys.stderr)
    finally:
        shutil.rmtree(work)

    if not cli_only:
        out = subprocess.run([os.path.join(build, "bench", "crc_bench"), "--benchmark_format=json",
                              "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                             check=True, capture_output=True, text=True).stdout
        medians = {b["run_name"]: b["real_time"] for b in json.loads(out)["benchmarks"] if b["aggregate_name"] == "median"}
        results.append(("CalcCRC32 over 16 KiB", medians["BM_CalcCRC32"] / 1000, medians["BM_ZlibCrc32"] / 1000, "µs", None))

    print("| figure | gptmend | yardstick | ratio | target |")
    print("|---|---|---|---|---|")
    missed = []
    for name, ours, bare, unit, target in results:
        ratio = ours / bare
        mark = "report only" if target is None else (f"≤ {target} ×" + ("" if ratio <= target else " (missed)"))
        if target is not None and ratio > target:
            missed.append(name)
        print(f"| {name} | {ours:.2f} {unit} | {bare:.2f} {unit} | {ratio:.2f} × | {mark} |")
    if missed:
        print("\nmissed: " + "; ".join(missed))
    print()
    verify_bounds.print_limits(verify_bounds.limits(cli))
    print("\n| diagnostic | measured | against | ratio |")
    print("|---|---|---|---|")
    for name, ours, bare, unit in diagnostics:
        print(f"| {name} | {ours:.2f} {unit} | {bare:.2f} {unit} | {ours / bare:.2f} × |")


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]), "--cli" in sys.argv[2:])
