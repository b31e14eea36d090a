#!/usr/bin/env python3
"""Writes seed inputs for fuzz_inflate: valid raw Deflate streams of small
texts and binaries at zlib levels 0-9, fixed-code and flushed streams, each
prefixed by the target's 4-byte header (exact-size mode, Deflate)."""
import os
import random
import sys
import zlib

out = sys.argv[1] if len(sys.argv) > 1 else "corpus-inflate"
os.makedirs(out, exist_ok=True)
rng = random.Random(1)
samples = [
    b"",
    b"a" * 1000,
    b"abcabcabcabd" * 200,
    bytes(rng.getrandbits(8) for _ in range(3000)),
    b"".join(rng.choice([b"the ", b"deflate ", b"stream ", b"block\n", b"1234 "]) for _ in range(2000)),
]
n = 0
for data in samples:
    for level in range(10):
        for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FIXED):
            c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
            half = len(data) // 2
            stream = c.compress(data[:half]) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(data[half:]) + c.flush()
            size = len(data)
            header = bytes([2, size & 0xFF, (size >> 8) & 0xFF, (size >> 16) & 0x01])
            with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
                f.write(header + stream)
            n += 1
print("%d seeds in %s" % (n, out))
