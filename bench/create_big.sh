#!/bin/sh
# ZIP creation past the 32-bit limits, for real: a sparse file of 4 GiB and
# a bit (Deflate: sizes in Zip64 fields), then the same stored (an entry
# whose local header lies past 4 GiB), each checked by unzip, 7-Zip and
# Python's zipfile. Needs about 4.5 GiB of free space in the temporary
# folder and a few minutes; the unit test behind it is skipped otherwise.
#
#   bench/create_big.sh [BUILD_DIR]   (default: build-bench)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
QUELVA_BIG_TESTS=1 exec "$build/tests/quelva_create_tests" --gtest_filter='CreateZipBig.*'
