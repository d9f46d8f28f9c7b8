#!/usr/bin/env bash
# Times queries through the SQLite module against the same queries on a
# native SQLite table holding the same records: the customer records of
# ../shared/bench/cobol (gen-seq), described by its custrec.cpy.
#
#   bench/sqlite.sh [DIR]        (N=1000000 by default; BUILD=<repo>/build)
#
# Prints each query's best of three runs through the module (BLOB table and
# table with the copybook) and on the native table, and the ratios asked
# of the module: count(*) and sum() at least 0.5 of native's speed, a point
# lookup by key 0 under 1/1000 of a full walk, 1,000 keys of a range under
# 1/500 of it.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
D=${1:-/tmp/tessu-sqlite-bench}
N=${N:-1000000}
BUILD=${BUILD:-$root/build}
COBOL_DIR=${COBOL_DIR:-$root/../shared/bench/cobol}
[ -d "$COBOL_DIR" ] || COBOL_DIR=$root/../../shared/bench/cobol
mkdir -p "$D/bin"
if [ ! -f "$D/cust.dat" ] || [ "$(stat -c %s "$D/cust.dat")" -ne $((N * 120)) ]; then
  cobc -x -free -O2 -I "$COBOL_DIR" -o "$D/bin/gen-seq" "$COBOL_DIR/gen-seq.cob"
  "$D/bin/gen-seq" "$N" 42 "$D/cust.dat" "$D/cust.txt" "$D/cust.tsv" 2>/dev/null >/dev/null
fi
cp "$COBOL_DIR/custrec.cpy" "$D/custrec.cpy"
if [ ! -f "$D/cust" ]; then
  "$BUILD/make_cust_file" "$D/cust"
  "$BUILD/tessu" -load "$D/cust.dat" "$D/cust" >/dev/null 2>&1
fi
cd "$D"
/usr/bin/python3 - "$BUILD/libtessel_sqlite" <<'PY'
import sqlite3, sys, time
conn = sqlite3.connect(":memory:")
conn.enable_load_extension(True)
conn.load_extension(sys.argv[1])
conn.execute("CREATE VIRTUAL TABLE t USING tessel('cust')")
conn.execute("CREATE VIRTUAL TABLE c USING tessel('cust', 'custrec.cpy')")
conn.execute("CREATE TABLE n AS SELECT * FROM c")
conn.execute("CREATE UNIQUE INDEX n_id ON n(cust_id)")
ids = [r[0] for r in conn.execute("SELECT cust_id FROM n ORDER BY cust_id")]
mid = ids[len(ids) // 2]
def best(query, args=()):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        conn.execute(query, args).fetchall()
        times.append(time.perf_counter() - start)
    return min(times)
res = {}
res["count blob"] = best("SELECT count(*) FROM t")
res["count copybook"] = best("SELECT count(*) FROM c")
res["count native"] = best("SELECT count(*) FROM n")
res["sum copybook"] = best("SELECT sum(cust_order_count) FROM c")
res["sum native"] = best("SELECT sum(cust_order_count) FROM n")
res["full walk"] = best("SELECT * FROM c WHERE cust_status = 'nothing'")
res["point"] = best("SELECT * FROM c WHERE cust_id = ?", (mid,))
res["range 1000"] = best("SELECT * FROM c WHERE cust_id BETWEEN ? AND ?", (mid, ids[len(ids) // 2 + 999]))
res["range 1000 count"] = best("SELECT count(*) FROM c WHERE cust_id BETWEEN ? AND ?", (mid, ids[len(ids) // 2 + 999]))
res["count native walk"] = best("SELECT count(*) FROM n WHERE cust_status <> 'nothing'")
for k, v in res.items():
    print("%-16s %10.4f s" % (k, v))
print("count: module / native speed %.2f (blob table), %.2f (copybook)  (at least 0.5)" % (res["count native"] / res["count blob"], res["count native"] / res["count copybook"]))
print("sum:   module / native speed %.2f  (at least 0.5)" % (res["sum native"] / res["sum copybook"]))
print("point lookup / full walk: 1/%.0f  (under 1/1000)" % (res["full walk"] / res["point"]))
print("count native walk (no count shortcut): module / native speed %.2f" % (res["count native walk"] / res["count copybook"]))
print("range of 1000 / full walk: 1/%.0f rows fetched, 1/%.0f counted  (under 1/500)" % (res["full walk"] / res["range 1000"], res["full walk"] / res["range 1000 count"]))
PY
