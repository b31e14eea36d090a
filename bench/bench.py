#!/usr/bin/env python3
"""Quelva's benchmarks against their peers, on deterministic data sets.

    bench/bench.py [--build DIR] [--cache DIR] [--seconds S] [CASE ...]

Data sets are made once in the cache folder (default ~/.cache/quelva-bench)
from files of this system, taken in sorted order, so the same system gives
the same bytes:
  mixed       shared libraries and text sources interleaved (48 MiB)
  text        C headers and Python sources (32 MiB)
  logs        generated log lines, seeded (32 MiB)
  compressed  already-compressed files: .gz, .xz, .png, .jpg (16 MiB)

Every case runs Quelva and its peers on the same inputs in the same run, each
decoder in its own process (which reports its own peak memory), and prints per row the
speed, the peak resident memory and the ratio peer time / Quelva time (above
1.0 means Quelva is faster).

Cases (default: all):
  inflate     one-thread raw inflate: Quelva baseline and BMI2 builds vs
              libdeflate, zlib and ISA-L, on zlib level 6 and 9 streams
  crc         CRC-32: Quelva vs zlib, libdeflate and ISA-L
  tarxz       a tar.xz of about 1 GiB of /usr (xz -T16): qv_extract vs
              xz -T16 -d | tar x and bsdtar
  tarsmall    a tar of 100,000 small files of /usr: qv_extract vs GNU tar
              and bsdtar (files are created on the writer pool)
  zipsmall    a Deflate ZIP of 100,000 small files of /usr, 16 threads:
              zip_bench x vs 7zz x, unzip and bsdtar; zip_bench t vs 7zz t
  ziplarge    a Deflate ZIP of 20 entries of 200 MiB: the same peers

A new case is a function taking the Bench object, registered in CASES.
Build the binaries first: cmake -DQUELVA_BENCH=ON ... && ninja inflate_bench.
"""

import argparse
import os
import random
import subprocess
import sys
import zlib
from pathlib import Path

MiB = 1 << 20


# ---------------------------------------------------------------------------
# Data sets


def files_under(roots, suffixes=None, exclude_suffixes=()):
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                p = Path(dirpath) / name
                if p.is_symlink() or not p.is_file():
                    continue
                if suffixes and not any(name.endswith(s) for s in suffixes):
                    continue
                if any(name.endswith(s) for s in exclude_suffixes):
                    continue
                yield p


def gather(paths, limit, max_file=4 * MiB):
    out = bytearray()
    for p in paths:
        try:
            data = p.read_bytes()[:max_file]
        except OSError:
            continue
        out += data
        if len(out) >= limit:
            break
    return bytes(out[:limit])


def make_mixed():
    binaries = files_under(["/usr/lib/x86_64-linux-gnu", "/usr/bin"], exclude_suffixes=(".gz", ".xz"))
    texts = files_under(["/usr/include", "/usr/share/perl", "/usr/lib/python3"], suffixes=(".h", ".py", ".pm", ".txt"))
    out = bytearray()
    # 1 MiB of binaries, then 1 MiB of text, and so on.
    while len(out) < 48 * MiB:
        b = gather(binaries, MiB)
        t = gather(texts, MiB)
        if not b and not t:
            break
        out += b + t
    return bytes(out[: 48 * MiB])


def make_text():
    return gather(files_under(["/usr/include", "/usr/lib/python3"], suffixes=(".h", ".py")), 32 * MiB)


def make_logs():
    rng = random.Random(20261217)
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
    parts = ["http", "db.pool", "auth", "scheduler", "cache", "worker-3", "worker-7", "storage"]
    words = "request completed started failed retry timeout user session token query rows bytes in ms".split()
    lines = []
    size = 0
    t = 1_700_000_000.0
    while size < 32 * MiB:
        t += rng.expovariate(50)
        msg = " ".join(rng.choice(words) for _ in range(rng.randint(3, 9)))
        line = "%.3f %s [%s] %s id=%08x n=%d\n" % (t, rng.choice(levels), rng.choice(parts), msg,
                                                     rng.getrandbits(32), rng.randint(0, 99999))
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()[: 32 * MiB]


def make_compressed():
    return gather(files_under(["/usr/share", "/usr/lib"], suffixes=(".gz", ".xz", ".png", ".jpg", ".zst", ".bz2")),
                  16 * MiB)


DATASETS = {"mixed": make_mixed, "text": make_text, "logs": make_logs, "compressed": make_compressed}


# ---------------------------------------------------------------------------
# Running


class Bench:
    def __init__(self, build, cache, seconds):
        self.build = Path(build)
        self.cache = Path(cache)
        self.seconds = seconds
        self.cache.mkdir(parents=True, exist_ok=True)

    def dataset(self, name):
        path = self.cache / (name + ".bin")
        if not path.exists():
            data = DATASETS[name]()
            tmp = path.with_suffix(".tmp")
            tmp.write_bytes(data)
            tmp.rename(path)
        return path

    def deflate_stream(self, name, level):
        """A raw Deflate stream of a data set made by zlib at `level`."""
        original = self.dataset(name)
        path = self.cache / ("%s.l%d.deflate" % (name, level))
        if not path.exists():
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 9 if level == 9 else 8)
            data = c.compress(original.read_bytes()) + c.flush()
            path.write_bytes(data)
        return original, path

    def run(self, binary, args):
        """Runs one benchmark process; returns its key=value line and its peak RSS in MiB."""
        exe = self.build / "bench" / binary
        proc = subprocess.run([str(exe)] + args, capture_output=True, text=True)
        if proc.returncode != 0:
            return None, proc.stderr.strip()
        fields = dict(kv.split("=", 1) for kv in proc.stdout.split())
        return fields, int(fields.get("peak_kib", 0)) / 1024.0


def print_table(title, rows, reference_names):
    """rows: list of (label, decoder, seconds or None, rss or error)."""
    print("\n" + title)
    refs = {}
    for label, decoder, secs, rss in rows:
        if decoder in reference_names and secs:
            refs[(label, decoder)] = secs
    header = "%-22s %-16s %10s %9s" % ("input", "decoder", "MB/s", "peak MiB")
    for r in reference_names:
        header += " %14s" % ("vs " + r)
    print(header)
    for label, decoder, secs, rss in rows:
        if secs is None:
            print("%-22s %-16s failed: %s" % (label, decoder, rss))
            continue
        line = "%-22s %-16s %10.1f %9.1f" % (label, decoder, secs[1], rss)
        for r in reference_names:
            ref = refs.get((label, r))
            line += " %14s" % ("%.2fx" % (secs[0] / ref[0]) if ref else "-")
        print(line)
    sys.stdout.flush()


def case_inflate(b):
    inputs = [("mixed", 6), ("mixed", 9), ("mixed", 1), ("text", 6), ("logs", 6), ("compressed", 6)]
    decoders = ["quelva-baseline", "quelva-bmi2", "libdeflate", "isal", "zlib"]
    rows = []
    for name, level in inputs:
        original, stream = b.deflate_stream(name, level)
        label = "%s-l%d (%.0f%%)" % (name, level, 100.0 * stream.stat().st_size / original.stat().st_size)
        for d in decoders:
            fields, rss = b.run("inflate_bench", ["--decoder", d, "--stream", str(stream), "--original",
                                                  str(original), "--seconds", str(b.seconds)])
            rows.append((label, d, (float(fields["best_s"]), float(fields["mb_s"])) if fields else None, rss))
    print_table("One-thread raw inflate (ratio = peer time / Quelva time)", rows, ["quelva-baseline", "quelva-bmi2"])


def case_crc(b):
    rows = []
    original = b.dataset("mixed")
    for d in ["crc-quelva", "crc-portable", "crc-libdeflate", "crc-isal", "crc-zlib"]:
        fields, rss = b.run("inflate_bench", ["--decoder", d, "--original", str(original), "--seconds",
                                              str(b.seconds)])
        rows.append(("mixed", d, (float(fields["best_s"]), float(fields["mb_s"])) if fields else None, rss))
    print_table("CRC-32, one thread (ratio = peer time / Quelva time)", rows, ["crc-quelva"])


# ---------------------------------------------------------------------------
# Tar archives through the engine entry (bench/qv_extract) against the usual
# command-line tools, each run into a fresh output folder.


def usr_files(limit_bytes=None, limit_files=None, max_file=None):
    """Regular files of /usr in sorted order, relative to /, up to the limits."""
    out, total = [], 0
    for p in files_under(["/usr"]):
        try:
            size = p.stat().st_size
        except OSError:
            continue
        if max_file is not None and size > max_file:
            continue
        if not os.access(p, os.R_OK):
            continue
        out.append(str(p.relative_to("/")))
        total += size
        if (limit_bytes and total >= limit_bytes) or (limit_files and len(out) >= limit_files):
            break
    return out


def tar_of(b, name, files, compress=None):
    path = b.cache / name
    if not path.exists():
        listing = b.cache / (name + ".list")
        listing.write_text("\n".join(files) + "\n")
        tmp = path.with_name(path.name + ".tmp")
        cmd = "tar -C / --no-recursion -cf - -T %s" % listing
        if compress:
            cmd += " | " + compress
        subprocess.run("%s > %s" % (cmd, tmp), shell=True, check=True)
        tmp.rename(path)
    return path


def timed_runs(b, command, out_dir, runs=3):
    """Best wall time of `runs` runs of a shell command into an emptied folder."""
    import shutil
    import time
    best = None
    for _ in range(runs):
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        subprocess.run("sync", shell=True)
        start = time.perf_counter()
        proc = subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        secs = time.perf_counter() - start
        if proc.returncode != 0:
            return None, proc.stderr.decode().strip()[:200]
        best = secs if best is None else min(best, secs)
    shutil.rmtree(out_dir, ignore_errors=True)
    return best, None


def print_tar_table(title, archive, rows):
    print("\n%s: %s (%.0f MiB)" % (title, archive.name, archive.stat().st_size / MiB))
    ref = rows[0][1]
    print("%-34s %9s %16s" % ("extractor", "seconds", "vs " + rows[0][0]))
    for label, secs, err in rows:
        if secs is None:
            print("%-34s failed: %s" % (label, err))
        else:
            print("%-34s %9.2f %15.2fx" % (label, secs, secs / ref if ref else 0))
    sys.stdout.flush()


def case_tarxz(b):
    archive = tar_of(b, "usr-1g.tar.xz", usr_files(limit_bytes=1 << 30), compress="xz -T16 -c")
    out = b.cache / "out-tarxz"
    qv = b.build / "bench" / "qv_extract"
    rows = []
    for label, cmd in [("quelva (qv_extract x)", "%s x %s %s" % (qv, archive, out)),
                       ("xz -T16 -d | tar x", "xz -T16 -d -c %s | tar -x -C %s" % (archive, out)),
                       ("bsdtar -x", "bsdtar -x -C %s -f %s" % (out, archive))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("tar.xz of about 1 GiB of /usr, extraction (ratio = time / Quelva time)", archive, rows)


def case_tarsmall(b):
    archive = tar_of(b, "usr-small.tar", usr_files(limit_files=100000, max_file=256 << 10))
    out = b.cache / "out-tarsmall"
    qv = b.build / "bench" / "qv_extract"
    rows = []
    for label, cmd in [("quelva (qv_extract x)", "%s x %s %s" % (qv, archive, out)),
                       ("GNU tar x", "tar -x -C %s -f %s" % (out, archive)),
                       ("bsdtar -x", "bsdtar -x -C %s -f %s" % (out, archive))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("tar of 100,000 small files from /usr, extraction (ratio = time / Quelva time)", archive, rows)


# ---------------------------------------------------------------------------
# ZIP archives through the ZIP driver (bench/zip_bench) against 7-Zip, Info-ZIP's
# unzip and bsdtar, each run into a fresh output folder (put --cache on tmpfs).


def zip_of(b, name, files, level=6):
    """A Deflate ZIP of files given relative to /, made once with Info-ZIP's zip."""
    path = b.cache / name
    if not path.exists():
        listing = b.cache / (name + ".list")
        listing.write_text("\n".join(files) + "\n")
        tmp = path.with_name(path.name + ".tmp.zip")
        subprocess.run("cd / && zip -q -%d -@ %s < %s" % (level, tmp, listing), shell=True, check=True)
        tmp.rename(path)
    return path


def zip_big_files(b, count=20, size=200 * MiB):
    """`count` files of `size` bytes each, cut from the mixed data set."""
    folder = b.cache / "zipbig-src"
    if not folder.exists():
        tmp = b.cache / "zipbig-src.tmp"
        os.makedirs(tmp, exist_ok=True)
        mixed = b.dataset("mixed").read_bytes()
        for i in range(count):
            with open(tmp / ("big%02d.bin" % i), "wb") as f:
                left, k = size, i
                while left > 0:
                    piece = mixed[(k * 7919) % len(mixed):][:left]
                    f.write(piece)
                    left -= len(piece)
                    k += 1
        tmp.rename(folder)
    return folder


def zip_rows(b, archive, out, threads=16):
    qv = b.build / "bench" / "zip_bench"
    rows = []
    for label, cmd in [("quelva (zip_bench x, %d threads)" % threads, "%s x %s %s %d" % (qv, archive, out, threads)),
                       ("7zz x", "7zz x -bd -y -o%s %s" % (out, archive)),
                       ("unzip", "unzip -qo %s -d %s" % (archive, out)),
                       ("bsdtar -x", "bsdtar -x -C %s -f %s" % (out, archive))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    return rows


def zip_test_rows(b, archive, out, threads=16):
    qv = b.build / "bench" / "zip_bench"
    rows = []
    for label, cmd in [("quelva (zip_bench t, %d threads)" % threads, "%s t %s %d" % (qv, archive, threads)),
                       ("7zz t", "7zz t -bd %s" % archive)]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    return rows


def case_zipsmall(b):
    # Names with ':' or '\\' are refused by the engine (unsafe on Windows).
    files = [f for f in usr_files(limit_files=110000, max_file=256 << 10) if ":" not in f and "\\" not in f][:100000]
    archive = zip_of(b, "usr-small.zip", files)
    out = b.cache / "out-zipsmall"
    print_tar_table("ZIP of 100,000 small files from /usr (Deflate), extraction (ratio = time / Quelva time)",
                    archive, zip_rows(b, archive, out))
    print_tar_table("ZIP of 100,000 small files from /usr (Deflate), test", archive, zip_test_rows(b, archive, out))


def case_ziplarge(b):
    src = zip_big_files(b)
    archive = b.cache / "big-20x200m.zip"
    if not archive.exists():
        subprocess.run("cd %s && zip -q -6 -r %s ." % (src, archive), shell=True, check=True)
    out = b.cache / "out-ziplarge"
    print_tar_table("ZIP of 20 entries of 200 MiB (Deflate), extraction", archive, zip_rows(b, archive, out))
    print_tar_table("ZIP of 20 entries of 200 MiB (Deflate), test", archive, zip_test_rows(b, archive, out))


CASES = {"inflate": case_inflate, "crc": case_crc, "tarxz": case_tarxz, "tarsmall": case_tarsmall,
         "zipsmall": case_zipsmall, "ziplarge": case_ziplarge}


def main():
    here = Path(__file__).resolve().parent
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(here.parent / "build-bench"), help="CMake build folder with QUELVA_BENCH=ON")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/quelva-bench"))
    ap.add_argument("--seconds", type=float, default=2.0, help="timed seconds per decoder and input")
    ap.add_argument("cases", nargs="*", default=list(CASES))
    args = ap.parse_args()
    b = Bench(args.build, args.cache, args.seconds)
    for c in args.cases:
        if c not in CASES:
            sys.exit("unknown case %s (have: %s)" % (c, ", ".join(CASES)))
        CASES[c](b)


if __name__ == "__main__":
    main()
