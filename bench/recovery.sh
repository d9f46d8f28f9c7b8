#!/bin/sh
# bench/recovery.sh [DIR] -- records back from damaged files.
#
# Makes files of RECORDS (default 20000) 120-byte customer records with three
# keys in versions 2, 3 and 4, applies one kind of damage to each with a
# fixed seed (bytes overwritten or zeroed in the middle of the data, a data
# segment file missing or cut short, a bulk load killed before its header
# was written, header positions destroyed, a data node's link destroyed, the
# index destroyed, 64 KiB zeroed at byte 512), rebuilds a copy with `tessu -rebuild -a -a` and prints
# per case the records in the file, the records none of whose bytes the
# damage touched, and the records back: with TESSU_BEFORE (another tessu
# program, say the build before a change) and with this build. "bad" counts
# records back twice or never written: at most the one record whose header
# the damage left intact and whose data it overwrote. Not a timed test;
# exits 1 when this build brings back fewer than the intact records or
# more than one bad one.
#
# Environment: RECORDS, BUILD (<repo>/build), TESSU_BEFORE.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-/tmp/tessu-recovery-bench}
BUILD=${BUILD:-$ROOT/build}
RECORDS=${RECORDS:-20000}
for f in "$BUILD/tessu" "$BUILD/recovery_bench"; do
    [ -x "$f" ] || { echo "missing $f: build first (cmake --build build)" >&2; exit 2; }
done
mkdir -p "$DIR"
echo "# records back after one damage, $RECORDS records, $(date -u '+%Y-%m-%d %H:%M UTC')"
exec "$BUILD/recovery_bench" "$DIR" "$RECORDS" "$BUILD/tessu" ${TESSU_BEFORE:+"$TESSU_BEFORE"}
