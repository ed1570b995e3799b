#!/usr/bin/env python3
"""verify on hostile files: wall time and peak RSS of gptmend-cli verify, against fixed limits
(1 s and 100 MB on the project's machine), medians and maxima of repeated runs.

usage: bench/verify_bounds.py GPTMEND_CLI   (bench/run.py runs it too)
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SECTOR = 512
LIMIT_MS = 1000
LIMIT_MIB = 100


def huge_table(path):
    """A header that claims 524288 entries of 128 bytes (64 MiB), every one used and all overlapping,
    with both checksums right, on a 65 MiB disk."""
    count = 524288
    first_usable = 2 + count * 128 // SECTOR
    entry = bytes.fromhex("A2A0D0EBE5B9334487C068B6B72699C7") + b"\x77" * 16 + \
        struct.pack("<qqQ", first_usable, first_usable + 100, 0) + "p".encode("utf-16-le").ljust(72, b"\0")
    array = entry * count
    sectors = (len(array) + (1 << 20)) // SECTOR + 2
    header = bytearray(SECTOR)
    struct.pack_into("<8sIII", header, 0, b"EFI PART", 0x00010000, 92, 0)
    struct.pack_into("<QQQQ", header, 24, 1, sectors - 1, first_usable, sectors - 2)
    struct.pack_into("<QIII", header, 72, 2, count, 128, zlib.crc32(array))
    struct.pack_into("<I", header, 16, zlib.crc32(bytes(header[:92])))
    with open(path, "wb") as f:
        f.write(bytes(SECTOR) + header + array)
        f.truncate(sectors * SECTOR)


def random_bytes(path):
    """64 MiB of random bytes with "EFI PART" at both sizes' LBA 1."""
    data = bytearray(os.urandom(64 << 20))
    data[512:520] = b"EFI PART"
    data[4096:4104] = b"EFI PART"
    with open(path, "wb") as f:
        f.write(data)


def measure(cli, path, runs=5):
    """Median wall time in ms and largest peak RSS in MiB of `cli verify path`, as GNU time reports it."""
    times, peak = [], 0
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "peak_rss_kib %M", cli, "verify", path, "--json"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        times.append((time.perf_counter() - start) * 1000)
        if done.returncode not in (0, 1):
            raise RuntimeError(f"verify {path} failed with {done.returncode}: {done.stderr}")
        line = [x for x in done.stderr.splitlines() if x.startswith("peak_rss_kib ")][-1]
        peak = max(peak, int(line.split()[1]) / 1024)
    return statistics.median(times), peak


def limits(cli):
    """Rows of (figure, measured, limit, unit) for the hostile files."""
    rows = []
    with tempfile.TemporaryDirectory(prefix="gptmend-verify-bench-") as work:
        for name, make in (("a header claiming 524288 overlapping entries (65 MiB disk)", huge_table),
                           ("64 MiB of random bytes", random_bytes)):
            path = os.path.join(work, "disk.raw")
            make(path)
            ms, mib = measure(cli, path)
            rows.append((f"gptmend-cli verify, {name}: time", ms, LIMIT_MS, "ms"))
            rows.append((f"gptmend-cli verify, {name}: peak RSS", mib, LIMIT_MIB, "MiB"))
            os.remove(path)
    return rows


def print_limits(rows):
    print("| figure | measured | limit |")
    print("|---|---|---|")
    for name, value, limit, unit in rows:
        mark = "" if value <= limit else " (missed)"
        print(f"| {name} | {value:.2f} {unit} | ≤ {limit} {unit}{mark} |")


if __name__ == "__main__":
    print_limits(limits(os.path.abspath(sys.argv[1])))
