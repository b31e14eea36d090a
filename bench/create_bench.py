#!/usr/bin/env python3
"""ZIP creation against its peers, on the same inputs in the same run.

    bench/create_bench.py [--build DIR] [--cache DIR] [--threads N] [--repeat N]
                          [--skip-slow] [CASE ...]

Cases (default: both):
  big     about 1 GiB in one file (files of this system, taken in sorted
          order), default level: Quelva `add` vs `pigz -6 -p N`, Info-ZIP
          `zip -6` and `7zz a -tzip -mmtN`
  small   100,000 small files (0 B to 24 KiB, slices of the same data) in
          100 folders: Quelva vs `7zz a -tzip -mmtN`

Every tool runs with warm caches; the tools take turns, --repeat rounds,
and each keeps its best wall time (Info-ZIP and 7-Zip on the big file run
once: they are single-threaded there and slow). Each row shows the time, the
throughput, the output size, the size relative to Quelva's and the speed
ratio peer time / Quelva time (above 1.0 means Quelva is faster).

Also reachable as `bench/bench.py create` once registered there. Build the
console program first: ninja -C DIR Quelva.
"""

import argparse
import os
import random
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

shlex_quote = shlex.quote

# The extraction benchmark's walk of the system's files (bench.py beside this).
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import MiB, files_under  # noqa: E402

GiB = 1 << 30


def make_big(path, size=GiB):
    """Files of this system concatenated in sorted order: binaries, text,
    documentation; already-compressed files are left out."""
    skip = (".gz", ".xz", ".zst", ".bz2", ".png", ".jpg", ".zip", ".jar", ".whl")
    written = 0
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as out:
        for p in files_under(["/usr/lib", "/usr/share", "/usr/include", "/usr/bin"], exclude_suffixes=skip):
            try:
                data = p.read_bytes()[: 8 * MiB]
            except OSError:
                continue
            data = data[: size - written]
            out.write(data)
            written += len(data)
            if written >= size:
                break
    tmp.rename(path)


def make_small_tree(root, source, count=100_000, folders=100):
    """`count` files of 0 B to 24 KiB, log-uniform sizes, cut from `source`."""
    rng = random.Random(20261217)
    tmp = root.with_name(root.name + ".tmp")
    if tmp.exists():
        shutil.rmtree(tmp)
    src_size = source.stat().st_size
    with open(source, "rb") as src:
        for i in range(count):
            folder = tmp / ("dir%03d" % (i % folders))
            if i < folders:
                folder.mkdir(parents=True)
            size = 0 if rng.random() < 0.02 else int(2 ** rng.uniform(6, 14.6))
            src.seek(rng.randrange(0, src_size - size))
            (folder / ("file%06d.%s" % (i, rng.choice(["txt", "c", "h", "json", "log", "bin"])))).write_bytes(
                src.read(size))
    tmp.rename(root)


def run_once(cmd, cwd, cleanup):
    cleanup()
    start = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, shell=isinstance(cmd, str))
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        return None, r.stderr.decode(errors="replace").strip()[-300:]
    return elapsed, None


def run_interleaved(tools, cwd, repeat):
    """Best wall time per tool; the tools take turns, so a busy moment of
    the machine hits all of them alike. tools: (name, cmd, result, runs)."""
    best = {name: None for name, _, _, _ in tools}
    errors = {}
    for rep in range(repeat):
        for name, cmd, result, runs in tools:
            if rep >= runs or name in errors:
                continue
            secs, err = run_once(cmd, cwd, lambda r=result: r.unlink(missing_ok=True))
            if err:
                errors[name] = err
            elif best[name] is None or secs < best[name]:
                best[name] = secs
    return [(name, best[name], result.stat().st_size if best[name] else 0, errors.get(name))
            for name, _, result, _ in tools]


def warm(path):
    """Reads a file or tree once so every tool starts with the same cache."""
    subprocess.run("find %s -type f -exec cat {} + > /dev/null 2>&1" % shlex_quote(str(path)), shell=True)


def table(title, input_bytes, rows):
    print("\n" + title)
    print("%-22s %9s %9s %14s %9s %10s" % ("tool", "seconds", "MB/s", "output bytes", "size", "vs Quelva"))
    quelva = next((r for r in rows if r[0].startswith("quelva") and r[1] is not None), None)
    for name, secs, size, err in rows:
        if secs is None:
            print("%-22s failed: %s" % (name, err))
            continue
        rel_size = "%+.2f%%" % (100.0 * size / quelva[2] - 100) if quelva else "-"
        speed = "%.2fx" % (secs / quelva[1]) if quelva else "-"
        print("%-22s %9.2f %9.1f %14d %9s %10s" % (name, secs, input_bytes / secs / 1e6, size, rel_size, speed))
    sys.stdout.flush()


def case_big(args, work):
    data = Path(args.cache) / "create-big.bin"
    if not data.exists():
        print("making %s ..." % data)
        make_big(data)
    out = work / "big"
    out.mkdir(exist_ok=True)
    warm(data)
    n = str(args.threads)
    quelva = str(Path(args.build).resolve() / "cli" / "Quelva")
    tools = [
        ("quelva -t%s" % n, [quelva, "add", "-y", "-t", n, str(out / "q.zip"), str(data)], out / "q.zip", args.repeat),
        ("pigz -6 -p%s" % n, "pigz -6 -p %s -c %s > %s" % (n, shlex_quote(str(data)), shlex_quote(str(out / "p.gz"))),
         out / "p.gz", args.repeat),
        ("7zz a -tzip -mmt%s" % n, ["7zz", "a", "-tzip", "-mmt" + n, "-bso0", "-bsp0", str(out / "s.zip"), str(data)],
         out / "s.zip", 1),
    ]
    if not args.skip_slow:
        tools.append(("zip -6", ["zip", "-6", "-q", "-j", str(out / "z.zip"), str(data)], out / "z.zip", 1))
    rows = run_interleaved(tools, out, args.repeat)
    table("ZIP creation, one file of %.0f MiB, level 6, %s threads" % (data.stat().st_size / MiB, n),
          data.stat().st_size, rows)


def case_small(args, work):
    tree = Path(args.cache) / "create-small"
    if not tree.exists():
        big = Path(args.cache) / "create-big.bin"
        if not big.exists():
            make_big(big)
        print("making %s ..." % tree)
        make_small_tree(tree, big)
    total = sum(p.stat().st_size for p in tree.rglob("*") if p.is_file())
    out = work / "small"
    out.mkdir(exist_ok=True)
    warm(tree)
    n = str(args.threads)
    quelva = str(Path(args.build).resolve() / "cli" / "Quelva")
    tools = [
        ("quelva -t%s" % n, [quelva, "add", "-y", "-t", n, str(out / "q.zip"), "create-small"], out / "q.zip",
         args.repeat),
        ("7zz a -tzip -mmt%s" % n, ["7zz", "a", "-tzip", "-mmt" + n, "-bso0", "-bsp0", str(out / "s.zip"),
                                     "create-small"], out / "s.zip", args.repeat),
    ]
    rows = run_interleaved(tools, tree.parent, args.repeat)
    table("ZIP creation, 100,000 small files (%.0f MiB), level 6, %s threads" % (total / MiB, n), total, rows)


CASES = {"big": case_big, "small": case_small}


def run(build, cache, threads=16, repeat=3, skip_slow=False, cases=None):
    args = argparse.Namespace(build=build, cache=cache, threads=threads, repeat=repeat, skip_slow=skip_slow)
    work = Path(cache) / "create-out"
    work.mkdir(parents=True, exist_ok=True)
    try:
        for c in cases or list(CASES):
            CASES[c](args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    here = Path(__file__).resolve().parent
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(here.parent / "build-bench"), help="CMake build folder with cli/Quelva")
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/quelva-bench"))
    ap.add_argument("--threads", type=int, default=16)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-slow", action="store_true", help="leave out Info-ZIP (about a minute per run)")
    ap.add_argument("cases", nargs="*", default=list(CASES))
    a = ap.parse_args()
    for c in a.cases:
        if c not in CASES:
            sys.exit("unknown case %s (have: %s)" % (c, ", ".join(CASES)))
    Path(a.cache).mkdir(parents=True, exist_ok=True)
    run(a.build, a.cache, a.threads, a.repeat, a.skip_slow, a.cases)


if __name__ == "__main__":
    main()
