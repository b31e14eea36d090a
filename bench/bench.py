#!/usr/bin/env python3
"""Quelva's benchmarks against their peers, on deterministic data sets.

    bench/bench.py [--build DIR] [--cache DIR] [--out DIR] [--seconds S] [--rounds N] [CASE ...]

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
  tar70k      about 70,000 files of /usr as a tar (vs GNU tar) and as a
              tar.xz of xz -T16 -6 (vs xz -T16 -dc | tar -x; Quelva with its
              own block decoder and with liblzma)
  xzone       one 1 GiB file as .xz (xz -T16 -6): qv_extract vs
              xz -T16 -dc > file, and decode-only xz_bench own / own-at
              (the blocks taken as for writing at offsets) / liblzma
  zipsmall    a Deflate ZIP of 100,000 small files of /usr, 16 threads:
              zip_bench x vs 7zz x, unzip and bsdtar; zip_bench t vs 7zz t
  ziplarge    a Deflate ZIP of 20 entries of 200 MiB: the same peers
  zipserial   one 256 MiB Deflate entry tested with one thread, against the
              serial gzip decoders on the same data as .gz; then the loops
              alone in one process, in turns (inflate_bench quelva-stream,
              quelva-lent, isal-stream on the .gz's Deflate stream)
  zipone      ZIPs of one 1 GiB Deflate entry (mixed; logs at about 100:1;
              long dynamic blocks): zip_bench x with 16, 8, 4 threads and 1
              (the serial route) vs 7zz x, unzip and bsdtar; zip_bench t;
              with output GB/s and peak memory
  rarone      one 256 MiB file in a RAR 5 archive (rar -m3), one pinned
              core: rar5_bench native vs the UnRAR library (wall and CPU)
  rarsmall    a non-solid RAR 5 of about 70,000 small files of /usr, 16
              threads: qv_extract x natively and through the UnRAR path
              (QUELVA_NO_RAR5) vs unrar x and 7zz x
  rarbig      one 1 GiB file in a RAR 5 archive (rar -m3): the parallel
              engine (qv_extract x) at 16, 8, 4, 2 and 1 threads vs unrar x,
              with peak memory; the README's scaling table
  rarsolid    the same files and one 1 GiB file in one solid RAR 5
              (rar -m3 -s), 16 threads: qv_extract x vs unrar x
  lzmaone     one raw LZMA2 stream (128 MiB of the 1 GiB 7z source, dictionary
              32 MiB, as 7zz -mx5 uses) decoded on one thread from memory:
              lzma_bench own (the engine's loop) vs liblzma
  sevenz      7z archives (7zz -mmt16 -mx5): one 1 GiB file, and about
              70,000 small files of /usr solid and non-solid; qv_extract x
              and t on 16 threads vs 7zz x and 7zz t
  ppmd        PPMd at high orders, the 48 MiB mixed data set in a ZIP
              (7zz -mm=PPMd -mx=9: order 16, cut-off restore) and in a 7z
              (PPMd:o=32:mem=192m): qv_extract t on one thread vs 7zz t

A new case is a function taking the Bench object, registered in CASES.
Build the binaries first: cmake -DQUELVA_BENCH=ON ... && ninja inflate_bench.
"""

import argparse
import os
import random
import shlex
import subprocess
import sys
import time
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
    def __init__(self, build, cache, seconds, rounds=3, out=None):
        self.build = Path(build)
        self.cache = Path(cache)
        # Extraction output folders: tmpfs by default, so that every
        # extractor, Quelva and its peers alike, writes to the same fast
        # folder kind and the disk does not decide the race.
        self.out = Path(out) if out else self.cache
        self.seconds = seconds
        self.rounds = rounds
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

    def interleaved(self, label, decoders, args_of, binary="inflate_bench"):
        """Runs every decoder `rounds` times, in turns, and keeps each one's best
        time: on a busy machine the turns spread the other load over all of them.
        Returns rows (label, decoder, (seconds, MB/s) or None, peak MiB or error)."""
        best = {}
        for _ in range(self.rounds):
            for d in decoders:
                if d in best and best[d][0] is None:
                    continue
                fields, rss = self.run(binary, args_of(d) + ["--seconds", str(self.seconds / self.rounds)])
                if fields is None:
                    best[d] = (None, rss)
                    continue
                secs = (float(fields["best_s"]), float(fields["mb_s"]))
                if d not in best or secs[0] < best[d][0][0]:
                    best[d] = (secs, max(rss, best[d][1]) if d in best else rss)
        return [(label, d, best[d][0], best[d][1]) for d in decoders]

    def run_all(self, binary, args):
        """Runs one benchmark process that prints a key=value line per
        decoder; returns those lines as dicts (nothing when it failed)."""
        exe = self.build / "bench" / binary
        proc = subprocess.run([str(exe)] + args, capture_output=True, text=True)
        if proc.returncode != 0:
            print("%s failed: %s" % (binary, proc.stderr.strip()))
            return None
        return [dict(kv.split("=", 1) for kv in line.split()) for line in proc.stdout.splitlines() if line.strip()]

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
        rows += b.interleaved(label, decoders,
                              lambda d: ["--decoder", d, "--stream", str(stream), "--original", str(original)])
    print_table("One-thread raw inflate (ratio = peer time / Quelva time)", rows, ["quelva-baseline", "quelva-bmi2"])


def case_crc(b):
    rows = []
    original = b.dataset("mixed")
    rows += b.interleaved("mixed", ["crc-quelva", "crc-portable", "crc-libdeflate", "crc-isal", "crc-zlib"],
                          lambda d: ["--decoder", d, "--original", str(original)])
    print_table("CRC-32, one thread (ratio = peer time / Quelva time)", rows, ["crc-quelva"])


# ---------------------------------------------------------------------------
# Tar archives through the engine entry (bench/qv_extract) against the usual
# command-line tools, each run into a fresh output folder.


def usr_files(limit_bytes=None, limit_files=None, max_file=None):
    """Regular files of /usr in sorted order, relative to /, up to the limits,
    each folder listed before its first file (as a tar of the tree has it)."""
    out, total, count, folders = [], 0, 0, set()
    for p in files_under(["/usr"]):
        try:
            size = p.stat().st_size
        except OSError:
            continue
        if max_file is not None and size > max_file:
            continue
        if not os.access(p, os.R_OK):
            continue
        rel = p.relative_to("/")
        for parent in reversed(rel.parents[:-1]):
            if parent not in folders:
                folders.add(parent)
                out.append(str(parent))
        out.append(str(rel))
        total += size
        count += 1
        if (limit_bytes and total >= limit_bytes) or (limit_files and count >= limit_files):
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
    out = b.out / "out-tarxz"
    qv = b.build / "bench" / "qv_extract"
    rows = []
    for label, cmd in [("quelva (qv_extract x)", "%s x %s %s" % (qv, archive, out)),
                       ("xz -T16 -d | tar x", "xz -T16 -d -c %s | tar -x -C %s" % (archive, out)),
                       ("bsdtar -x", "bsdtar -x -C %s -f %s" % (out, archive))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("tar.xz of about 1 GiB of /usr, extraction (ratio = time / Quelva time)", archive, rows)


def case_tar70k(b):
    """The issue-size tree: about 70,000 files of /usr, as a tar and as a
    tar.xz (xz -T16 -6); the tar.xz also through liblzma (QUELVA_NO_XZ_BLOCKS)."""
    files = usr_files(limit_files=70000, max_file=256 << 10)
    plain = tar_of(b, "usr-70k.tar", files)
    packed = tar_of(b, "usr-70k.tar.xz", files, compress="xz -T16 -6 -c")
    qv = b.build / "bench" / "qv_extract"
    out = b.out / "out-tar70k"
    rows = []
    for label, cmd in [("quelva (qv_extract x)", "%s x %s %s" % (qv, plain, out)),
                       ("GNU tar x", "tar -x -C %s -f %s" % (out, plain))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("tar of about 70,000 files of /usr, extraction (ratio = time / Quelva time)", plain, rows)
    rows = []
    for label, cmd in [("quelva (qv_extract x)", "%s x %s %s" % (qv, packed, out)),
                       ("quelva, liblzma", "QUELVA_NO_XZ_BLOCKS=1 %s x %s %s" % (qv, packed, out)),
                       ("xz -T16 -dc | tar -x", "xz -T16 -dc %s | tar -x -C %s" % (packed, out))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("tar.xz of about 70,000 files of /usr, extraction (ratio = time / Quelva time)", packed, rows)


def case_xzone(b):
    """One 1 GiB file (the mixed data set repeated) compressed with xz -T16 -6:
    qv_extract x vs xz -T16 -dc > file; xz_bench gives decode-only times."""
    path = b.cache / "one-1g.xz"
    if not path.exists():
        mixed = b.dataset("mixed").read_bytes()
        raw = b.cache / "one-1g.raw"
        with open(raw, "wb") as f:
            for _ in range((1 << 30) // len(mixed)):
                f.write(mixed)
            f.write(mixed[:(1 << 30) % len(mixed)])
        tmp = path.with_name(path.name + ".tmp")
        subprocess.run("xz -T16 -6 -c %s > %s" % (raw, tmp), shell=True, check=True)
        tmp.rename(path)
        raw.unlink()
    qv = b.build / "bench" / "qv_extract"
    xzb = b.build / "bench" / "xz_bench"
    out = b.out / "out-xzone"
    rows = []
    for label, cmd in [("quelva (qv_extract x)", "%s x %s %s" % (qv, path, out)),
                       ("quelva, liblzma", "QUELVA_NO_XZ_BLOCKS=1 %s x %s %s" % (qv, path, out)),
                       ("xz -T16 -dc > file", "xz -T16 -dc %s > %s/one" % (path, out)),
                       ("xz_bench own 16 (no output)", "%s own %s 16" % (xzb, path)),
                       ("xz_bench own-at 16 (at offsets, no output)", "%s own-at %s 16" % (xzb, path)),
                       ("xz_bench liblzma 16 (no output)", "%s liblzma %s 16" % (xzb, path))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("one 1 GiB file as .xz (xz -T16 -6), extraction (ratio = time / Quelva time)", path, rows)


def case_tarsmall(b):
    archive = tar_of(b, "usr-small.tar", usr_files(limit_files=100000, max_file=256 << 10))
    out = b.out / "out-tarsmall"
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
# unzip and bsdtar, each run into a fresh output folder (under --out, tmpfs).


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
    out = b.out / "out-zipsmall"
    print_tar_table("ZIP of 100,000 small files from /usr (Deflate), extraction (ratio = time / Quelva time)",
                    archive, zip_rows(b, archive, out))
    print_tar_table("ZIP of 100,000 small files from /usr (Deflate), test", archive, zip_test_rows(b, archive, out))


def case_ziplarge(b):
    src = zip_big_files(b)
    archive = b.cache / "big-20x200m.zip"
    if not archive.exists():
        subprocess.run("cd %s && zip -q -6 -r %s ." % (src, archive), shell=True, check=True)
    out = b.out / "out-ziplarge"
    print_tar_table("ZIP of 20 entries of 200 MiB (Deflate), extraction", archive, zip_rows(b, archive, out))
    print_tar_table("ZIP of 20 entries of 200 MiB (Deflate), test", archive, zip_test_rows(b, archive, out))


def case_create(b):
    # ZIP creation lives in create_bench.py beside this file; it runs the
    # console program of the same build folder.
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import create_bench
    create_bench.run(str(b.build), str(b.cache))


# ---------------------------------------------------------------------------
# One large Deflate entry (the parallel inflate): zip_bench with 4, 8 and 16
# threads and with 3 (below four threads the entry is inflated serially)
# against 7zz, unzip and bsdtar.


def one_entry_zip(b, name, source, level=6, mem_level=8, strategy=0):
    """A ZIP with the one entry `source`, compressed by zlib in pieces."""
    import struct
    path = b.cache / name
    if path.exists():
        return path
    tmp = path.with_name(path.name + ".tmp")
    entry = b"data.bin"
    c = zlib.compressobj(level, zlib.DEFLATED, -15, mem_level, strategy)
    crc, size, packed = 0, 0, 0
    with open(source, "rb") as src, open(tmp, "wb") as out:
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, 0, 0, 0, len(entry), 0)
        out.write(header + entry)
        while True:
            block = src.read(16 * MiB)
            if not block:
                break
            crc = zlib.crc32(block, crc)
            size += len(block)
            z = c.compress(block)
            packed += len(z)
            out.write(z)
        z = c.flush()
        packed += len(z)
        out.write(z)
        cd_start = out.tell()
        cd = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, 8, 0, 0x21, crc, packed, size,
                         len(entry), 0, 0, 0, 0, 0o100644 << 16, 0) + entry
        out.write(cd)
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(cd), cd_start, 0))
        out.seek(14)
        out.write(struct.pack("<III", crc, packed, size))
    tmp.rename(path)
    return path


def big_source(b, name, make_piece, size=1 << 30):
    """A file of `size` bytes made of make_piece(k) for k = 0, 1, ..."""
    path = b.cache / name
    if not path.exists():
        tmp = path.with_name(path.name + ".tmp")
        with open(tmp, "wb") as f:
            left, k = size, 0
            while left > 0:
                piece = make_piece(k)[:left]
                f.write(piece)
                left -= len(piece)
                k += 1
        tmp.rename(path)
    return path


def timed_runs_peak(b, command, out_dir, runs=3):
    """Like timed_runs, and the peak resident memory (MiB) of the best run,
    from /usr/bin/time."""
    import shutil
    import time
    best, peak = None, None
    report = out_dir.parent / (out_dir.name + ".time")
    for _ in range(runs):
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)
        subprocess.run("sync", shell=True)
        start = time.perf_counter()
        proc = subprocess.run("/usr/bin/time -f %%M -o %s %s" % (report, command), shell=True,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        secs = time.perf_counter() - start
        if proc.returncode != 0:
            return None, None, proc.stderr.decode().strip()[:200]
        kib = int(report.read_text().strip().splitlines()[-1])
        if best is None or secs < best:
            best, peak = secs, kib / 1024
    shutil.rmtree(out_dir, ignore_errors=True)
    report.unlink(missing_ok=True)
    return best, peak, None


def one_entry_rows(b, archive, out):
    qv = b.build / "bench" / "zip_bench"
    rows = []
    for threads in (16, 8, 4, 1):
        label = "quelva x, %d thread%s" % (threads, "s" if threads > 1 else " (serial route)")
        rows.append((label, "x") + timed_runs_peak(b, "%s x %s %s %d" % (qv, archive, out, threads), out))
    for threads in (16, 8):
        rows.append(("quelva t, %d threads" % threads, "t") +
                    timed_runs_peak(b, "%s t %s %d" % (qv, archive, threads), out))
    for label, cmd in [("7zz x", "7zz x -bd -y -o%s %s" % (out, archive)),
                       ("unzip", "unzip -qo %s -d %s" % (archive, out)),
                       ("bsdtar -x", "bsdtar -x -C %s -f %s" % (out, archive))]:
        rows.append((label, "x") + timed_runs_peak(b, cmd, out))
    return rows


def print_one_entry_table(title, archive, size, rows):
    """Per row: seconds, output GB/s, peak memory, and the row's time over
    Quelva's extraction with 16 threads (how many times slower it is)."""
    print("\n%s: %s (%.0f MiB)" % (title, archive.name, archive.stat().st_size / MiB))
    ref = rows[0][2]
    print("%-34s %9s %8s %9s %18s" % ("extractor", "seconds", "GB/s", "peak MiB", "vs " + rows[0][0]))
    for label, mode, secs, peak, err in rows:
        if secs is None:
            print("%-34s failed: %s" % (label, err))
        else:
            print("%-34s %9.2f %8.2f %9.0f %17.2fx" % (label, secs, size / secs / 1e9, peak,
                                                       secs / ref if ref else 0))
    sys.stdout.flush()


def logs_pool(b):
    logs = b.dataset("logs").read_bytes()
    return [logs[i * 4096:i * 4096 + 1024] for i in range(8)]


def case_zipone(b):
    mixed = b.dataset("mixed").read_bytes()
    sources = {
        "mixed": big_source(b, "one-mixed.bin", lambda k: mixed[(k * 7919) % len(mixed):]),
        # About 100:1: 1 KiB excerpts of the logs data set from a pool of 8.
        "logs 100:1": big_source(b, "one-logs100.bin", lambda k, pool=logs_pool(b), rng=random.Random(7):
                                 pool[rng.randrange(8)]),
    }
    archives = [("mixed, level 6", one_entry_zip(b, "one-mixed-l6.zip", sources["mixed"])),
                ("logs 100:1, level 6", one_entry_zip(b, "one-logs100-l6.zip", sources["logs 100:1"])),
                # Huffman-only blocks of 32 Ki literals: long dynamic blocks.
                ("mixed, long dynamic blocks", one_entry_zip(b, "one-mixed-huff.zip", sources["mixed"], 6, 9, 2))]
    out = b.out / "out-zipone"
    for label, archive in archives:
        size = archive.stat().st_size
        print_one_entry_table("One 1 GiB Deflate entry (%s, %.0f MiB packed), ratio = time / Quelva 16 threads"
                              % (label, size / MiB), archive, 1 << 30, one_entry_rows(b, archive, out))

def run_and_peak(argv, env=None):
    """Wall seconds and peak memory (MiB) of one run of argv, output to
    /dev/null; the peak from /usr/bin/time (a child's rusage would count the
    pages of this forked process too). Nothing when the run failed."""
    import tempfile
    with tempfile.NamedTemporaryFile("r") as report:
        started = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))
        secs = time.perf_counter() - started
        if proc.returncode != 0:
            return None, None
        return secs, int(report.read().split()[-1]) / 1024


def case_zipserial(b):
    # 256 MiB of the mixed data set as one ZIP entry (7zz -mx5) and as .gz:
    # the serial route of one large entry in a test run, and the .gz in a
    # test run, against the serial gzip decoders writing to /dev/null. The
    # rows take turns (five rounds, best of each) so that a change of load
    # on a shared machine falls on all of them alike.
    mixed = b.dataset("mixed").read_bytes()
    src = big_source(b, "serial-mixed.bin", lambda k: mixed[(k * 7919) % len(mixed):], size=256 * MiB)
    archive = b.cache / "serial-mixed.zip"
    if not archive.exists():
        subprocess.run("7zz a -tzip -mx5 -bd %s.tmp.zip %s > /dev/null" % (archive, src), shell=True, check=True)
        os.rename("%s.tmp.zip" % archive, archive)
    gz = b.cache / "serial-mixed.bin.gz"
    if not gz.exists():
        subprocess.run("gzip -6 -c %s > %s.tmp && mv %s.tmp %s" % (src, gz, gz, gz), shell=True, check=True)
    qv = str(b.build / "cli" / "Quelva")
    rows = [("Quelva t -t 1 (mapped)", [qv, "t", str(archive), "-t", "1"], {"QUELVA_DISK": "ssd"}),
            ("Quelva t -t 1 (read in slices)", [qv, "t", str(archive), "-t", "1"], {"QUELVA_DISK": "hdd"}),
            ("Quelva t -t 1 (.gz)", [qv, "t", str(gz), "-t", "1"], None),
            ("igzip -dc", ["igzip", "-dc", str(gz)], None),
            ("pigz -dc", ["pigz", "-dc", str(gz)], None),
            ("gzip -dc", ["gzip", "-dc", str(gz)], None)]
    import shutil
    rounds = 5
    print("\nOne 256 MiB Deflate entry, one thread (%s, %.0f MiB): best of %d, rows in turn" %
          (archive.name, archive.stat().st_size / MiB, rounds))
    best = {}
    failed = set()
    missing = [label for label, argv, _ in rows if not shutil.which(argv[0])]
    for r in range(rounds):
        for label, argv, env in rows:
            if label in missing or label in failed:
                continue
            # The slow peers once: their ratio does not need the precision.
            if r > 0 and argv[0] in ("pigz", "gzip"):
                continue
            secs, peak = run_and_peak(argv, env)
            if secs is None:
                failed.add(label)
                continue
            if label not in best or secs < best[label][0]:
                best[label] = (secs, peak)
    print("%-30s %9s %10s %12s" % ("decoder", "seconds", "peak MiB", "vs first"))
    ref = None
    for label, argv, _ in rows:
        if label in missing:
            print("%-30s not installed" % label)
        elif label in failed:
            print("%-30s failed" % label)
        else:
            secs, peak = best[label]
            ref = ref or secs
            print("%-30s %9.3f %10.0f %11.2fx" % (label, secs, peak, secs / ref))
    # The one-thread target: igzip's time over Quelva's (at least 1.2).
    if "igzip -dc" in best:
        for label in ("Quelva t -t 1 (mapped)", "Quelva t -t 1 (read in slices)", "Quelva t -t 1 (.gz)"):
            if label in best:
                print("igzip -dc / %-30s %6.2fx" % (label, best["igzip -dc"][0] / best[label][0]))
    # The same decoders without the processes around them, in turns in one
    # process (see inflate_bench): the loops alone, and the engine's loop
    # fed as the serial ZIP route feeds it. An end-to-end ratio above tracks
    # the loops' ratio here; the gap between the two is what the programs
    # add around their loops.
    raw = b.cache / "serial-mixed.deflate"
    if not raw.exists():
        data = gz.read_bytes()
        start = 10
        if data[3] & 0x04:
            start += 2 + data[start] + (data[start + 1] << 8)
        for flag in (0x08, 0x10):
            if data[3] & flag:
                start = data.index(b"\0", start) + 1
        if data[3] & 0x02:
            start += 2
        raw.with_name(raw.name + ".tmp").write_bytes(data[start:-8])
        os.rename(raw.with_name(raw.name + ".tmp"), raw)
    fields = b.run_all("inflate_bench", ["--decoder", "quelva-stream,quelva-lent,isal-stream", "--stream", str(raw),
                                         "--original", str(src), "--seconds", str(b.seconds)])
    if fields:
        loop = {f["decoder"]: float(f["best_s"]) for f in fields}
        print("in one process, in turns: quelva-stream %.3f s, quelva-lent %.3f s, isal-stream %.3f s;"
              " isal-stream / quelva-stream %.2fx, / quelva-lent %.2fx" %
              (loop["quelva-stream"], loop["quelva-lent"], loop["isal-stream"],
               loop["isal-stream"] / loop["quelva-stream"], loop["isal-stream"] / loop["quelva-lent"]))
    sys.stdout.flush()


def rar_of(b, name, sources, switches="-m3"):
    """A RAR 5 archive of the given files (names as stored: their file names), made once with rar."""
    path = b.cache / name
    if not path.exists():
        tmp = path.with_name(path.name + ".tmp.rar")
        files = " ".join("'%s'" % s for s in sources)
        subprocess.run("rar a -idq -ep1 %s %s %s" % (switches, tmp, files), shell=True, check=True)
        tmp.rename(path)
    return path


def case_rarone(b):
    # One 256 MiB file of the mixed data set, rar -m3 (32 MiB dictionary), on
    # one pinned core: the native decoder against the UnRAR library, each
    # decoding and checking the file in memory.
    mixed = b.dataset("mixed").read_bytes()
    src = big_source(b, "rarone.bin", lambda k: mixed[(k * 7919) % len(mixed):], size=256 * MiB)
    archive = rar_of(b, "rarone.rar", [src])
    core = str(os.cpu_count() - 1)
    print("\nRAR 5, one 256 MiB file (%s, %.0f MiB), one thread (core %s): best of %d"
          % (archive.name, archive.stat().st_size / MiB, core, b.rounds))
    rows = []
    for mode in ("native", "unrar"):
        out = subprocess.run(["taskset", "-c", core, str(b.build / "bench" / "rar5_bench"), mode, str(archive),
                              src.name, str(b.rounds)], capture_output=True, text=True)
        if out.returncode != 0:
            rows.append((mode, None, None, out.stderr.strip()[:200]))
            continue
        wall, mbs, cpu = out.stdout.split()
        rows.append((mode, float(wall), float(cpu), None))
    ref = rows[0]
    print("%-24s %9s %9s %12s %12s" % ("decoder", "seconds", "cpu s", "vs native", "cpu vs native"))
    for mode, wall, cpu, err in rows:
        if wall is None:
            print("%-24s failed: %s" % (mode, err))
            continue
        print("%-24s %9.3f %9.3f %11.2fx %11.2fx" % (mode, wall, cpu, wall / ref[1], cpu / ref[2]))


def usr_small_listing(b):
    """A list file of about 70,000 small files of /usr (paths relative to /)."""
    listing = b.cache / "usr-small.rar.list"
    if not listing.exists():
        files = [f for f in usr_files(limit_files=80000, max_file=256 << 10) if ":" not in f and "\\" not in f]
        listing.write_text("\n".join(f for f in files[:70000] if not os.path.isdir("/" + f)) + "\n")
    return listing


def case_rarsmall(b):
    # About 70,000 small files of /usr in a non-solid RAR 5 archive (rar -m3):
    # the native path on 16 threads against the UnRAR path of the same run
    # (QUELVA_NO_RAR5), unrar x and 7zz x.
    path = b.cache / "usr-small.rar"
    if not path.exists():
        listing = usr_small_listing(b)
        tmp = path.with_name(path.name + ".tmp.rar")
        subprocess.run("cd / && rar a -idq -m3 %s @%s" % (tmp, listing), shell=True, check=True)
        tmp.rename(path)
    out = b.out / "out-rarsmall"
    qv = b.build / "bench" / "qv_extract"
    rows = []
    for label, cmd in [("quelva (qv_extract x, 16 threads)", "%s x %s %s 16" % (qv, path, out)),
                       ("quelva, UnRAR path (QUELVA_NO_RAR5)", "QUELVA_NO_RAR5=1 %s x %s %s 16" % (qv, path, out)),
                       ("unrar x", "unrar x -idq -o+ %s %s/" % (path, out)),
                       ("7zz x", "7zz x -bd -y -o%s %s" % (out, path))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("RAR 5 of about 70,000 small files from /usr, extraction (ratio = time / Quelva time)",
                    path, rows)


def peak_run(command):
    """Peak RSS (MiB) of one run of a shell command, from GNU time; None when unknown."""
    proc = subprocess.run("/usr/bin/time -f 'peak_kib=%%M' sh -c %s" % shlex.quote(command), shell=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr.splitlines():
        if line.startswith("peak_kib="):
            return int(line.split("=")[1]) / 1024.0
    return None


def case_rarbig(b):
    # One 1 GiB file of the mixed data set, rar -m3: the file goes to the
    # parallel engine (it is above the big-file threshold at every thread
    # count above 1, and above the decode budget at 1 on small machines).
    mixed = b.dataset("mixed").read_bytes()
    src = big_source(b, "rarbig.bin", lambda k: mixed[(k * 7919) % len(mixed):], size=1 << 30)
    archive = rar_of(b, "rarbig.rar", [src])
    out = b.out / "out-rarbig"
    qv = b.build / "bench" / "qv_extract"
    rows, peaks = [], {}
    for threads in (16, 8, 4, 2, 1):
        label = "quelva x, %d threads" % threads
        cmd = "%s x %s %s %d" % (qv, archive, out, threads)
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
        if secs is not None:
            peaks[label] = peak_run(cmd)
    # (7zz as packaged here has no RAR codec.)
    for label, cmd in [("unrar x", "unrar x -idq -o+ %s %s/" % (archive, out))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("RAR 5, one 1 GiB file (rar -m3), extraction (ratio = time / Quelva 16 threads)", archive, rows)
    for label, peak in peaks.items():
        print("%-34s peak %8.1f MiB" % (label, peak if peak else float("nan")))
    shutil_rm(out)


def case_rarsolid(b):
    # The same 70,000 files of /usr and one 1 GiB file (the mixed data set) in
    # one solid RAR 5 archive (rar -m3 -s): one stream, decoded in order, so
    # Quelva's gain can only come from writing the files on its writer pool.
    mixed = b.dataset("mixed").read_bytes()
    big = big_source(b, "one-mixed.bin", lambda k: mixed[(k * 7919) % len(mixed):])
    path = b.cache / "usr-solid.rar"
    if not path.exists():
        listing = usr_small_listing(b)
        tmp = path.with_name(path.name + ".tmp.rar")
        subprocess.run("cd / && rar a -idq -m3 -s %s @%s" % (tmp, listing), shell=True, check=True)
        subprocess.run("rar a -idq -m3 -s -ep1 %s '%s'" % (tmp, big), shell=True, check=True)
        tmp.rename(path)
    out = b.out / "out-rarsolid"
    qv = b.build / "bench" / "qv_extract"
    rows = []
    for label, cmd in [("quelva (qv_extract x, 16 threads)", "%s x %s %s 16" % (qv, path, out)),
                       ("quelva, UnRAR path (QUELVA_NO_RAR5)", "QUELVA_NO_RAR5=1 %s x %s %s 16" % (qv, path, out)),
                       ("unrar x", "unrar x -idq -o+ %s %s/" % (path, out))]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    print_tar_table("Solid RAR 5 of about 70,000 small files and one 1 GiB file, extraction (ratio = time / Quelva time)",
                    path, rows)


def shutil_rm(path):
    import shutil
    shutil.rmtree(path, ignore_errors=True)


def sevenz_of(b, name, cd, inputs, switches):
    """A 7z archive made once with 7zz in folder `cd` from `inputs` (a file
    or @listing)."""
    path = b.cache / name
    if not path.exists():
        tmp = path.with_name(path.name + ".tmp.7z")
        subprocess.run("cd %s && 7zz a -bd -bso0 -bsp0 %s %s %s" % (cd, switches, tmp, inputs), shell=True, check=True)
        tmp.rename(path)
    return path


def sevenz_rows(b, archive, out, threads=16):
    qv = b.build / "bench" / "qv_extract"
    rows = []
    for label, cmd in [("quelva (qv_extract x, %d threads)" % threads, "%s x %s %s %d" % (qv, archive, out, threads)),
                       ("7zz x", "7zz x -bd -y -o%s %s" % (out, archive)),
                       ("quelva (qv_extract t, %d threads)" % threads, "%s t %s %d" % (qv, archive, threads)),
                       ("7zz t", "7zz t -bd %s" % archive)]:
        secs, err = timed_runs(b, cmd, out)
        rows.append((label, secs, err))
    return rows


def case_lzmaone(b):
    # The size of one LZMA2 segment of the 1 GiB 7z case: the serial work
    # that bounds it.
    mixed = b.dataset("mixed").read_bytes()
    src = big_source(b, "one-mixed.bin", lambda k: mixed[(k * 7919) % len(mixed):])
    path = b.cache / "seg-128m.lzma2"
    if not path.exists():
        tmp = path.with_name(path.name + ".tmp")
        subprocess.run("head -c %d %s | xz --format=raw --lzma2=preset=5,dict=32MiB -T1 -c > %s"
                       % (128 * MiB, src, tmp), shell=True, check=True)
        tmp.rename(path)
    lb = b.build / "bench" / "lzma_bench"
    out = b.out / "out-lzmaone"
    rows = []
    for label, cmd in [("quelva (lzma_bench own)", "%s own lzma2 %s %d" % (lb, path, 32 * MiB)),
                       ("liblzma (lzma_bench liblzma)", "%s liblzma lzma2 %s %d" % (lb, path, 32 * MiB))]:
        secs, err = timed_runs(b, cmd, out, runs=b.rounds)
        rows.append((label, secs, err))
    print_tar_table("one LZMA2 stream of 128 MiB on one thread, no output (ratio = time / Quelva time)", path, rows)


def case_sevenz(b):
    # One 1 GiB file of the mixed data set (7zz -mmt16 -mx5: LZMA2 cut into
    # blocks with dictionary resets), and about 70,000 small files of /usr,
    # solid and not.
    mixed = b.dataset("mixed").read_bytes()
    src = big_source(b, "one-mixed.bin", lambda k: mixed[(k * 7919) % len(mixed):])
    one = sevenz_of(b, "one-mixed.7z", src.parent, src.name, "-mmt16 -mx5")
    out = b.out / "out-sevenz"
    print_tar_table("7z, one 1 GiB file (LZMA2 -mx5 -mmt16), ratio = time / Quelva extraction", one,
                    sevenz_rows(b, one, out))
    files = [f for f in usr_files(limit_files=80000, max_file=256 << 10) if ":" not in f and "\\" not in f]
    files = [f for f in files if not os.path.isdir("/" + f)][:70000]
    listing = b.cache / "usr-small.7z.list"
    if not listing.exists():
        listing.write_text("\n".join(files) + "\n")
    for name, switches, title in [("usr-small-solid.7z", "-mmt16 -mx5", "solid"),
                                  ("usr-small-nonsolid.7z", "-mmt16 -mx5 -ms=off", "non-solid")]:
        archive = sevenz_of(b, name, "/", "@%s" % listing, switches)
        print_tar_table("7z of about 70,000 small files from /usr, %s (-mx5), ratio = time / Quelva extraction"
                        % title, archive, sevenz_rows(b, archive, out))


def case_ppmd(b):
    # One stream each, so one thread either way; the model fills its memory
    # and is glued, cut down or restarted many times. Two runs each (a
    # run takes about half a minute).
    src = b.dataset("mixed")
    out = b.out / "out-ppmd"
    for name, switches, title in [("mixed-ppmd9.zip", "-tzip -mm=PPMd -mx=9", "ZIP PPMd -mx=9 (variant I)"),
                                  ("mixed-ppmd-o32.7z", "-t7z -m0=PPMd:o=32:mem=192m", "7z PPMd o=32 mem=192m (variant H)")]:
        archive = b.cache / name
        if not archive.exists():
            tmp = archive.with_name("tmp-" + archive.name)
            subprocess.run("cd %s && 7zz a -bd -bso0 -bsp0 %s %s %s" % (src.parent, switches, tmp, src.name),
                           shell=True, check=True)
            tmp.rename(archive)
        rows = []
        for label, cmd in [("quelva (qv_extract t, 1 thread)", "%s t %s 1" % (b.build / "bench" / "qv_extract", archive)),
                           ("7zz t", "7zz t -bd %s" % archive)]:
            secs, err = timed_runs(b, cmd, out, runs=2)
            rows.append((label, secs, err))
        print_tar_table("%s, one 48 MiB file, ratio = time / Quelva" % title, archive, rows)


CASES = {"inflate": case_inflate, "crc": case_crc, "tarxz": case_tarxz, "tarsmall": case_tarsmall,
         "tar70k": case_tar70k, "xzone": case_xzone,
         "zipsmall": case_zipsmall, "ziplarge": case_ziplarge, "zipone": case_zipone, "zipserial": case_zipserial,
         "create": case_create, "rarone": case_rarone, "rarsmall": case_rarsmall, "rarbig": case_rarbig,
         "rarsolid": case_rarsolid, "lzmaone": case_lzmaone, "sevenz": case_sevenz,
         "ppmd": case_ppmd}


def main():
    here = Path(__file__).resolve().parent
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(here.parent / "build-bench"), help="CMake build folder with QUELVA_BENCH=ON")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/quelva-bench"))
    ap.add_argument("--seconds", type=float, default=2.0, help="timed seconds per decoder and input")
    ap.add_argument("--rounds", type=int, default=3, help="turns per decoder and input (best one kept)")
    ap.add_argument("--out", default="/dev/shm/quelva-bench-out" if os.path.isdir("/dev/shm") else None,
                    help="folder for the extraction output folders (default: on tmpfs, /dev/shm)")
    ap.add_argument("cases", nargs="*", default=list(CASES))
    args = ap.parse_args()
    b = Bench(args.build, args.cache, args.seconds, args.rounds, args.out)
    for c in args.cases:
        if c not in CASES:
            sys.exit("unknown case %s (have: %s)" % (c, ", ".join(CASES)))
        CASES[c](b)


if __name__ == "__main__":
    main()
