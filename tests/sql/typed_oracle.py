# Compares the tessel module's table over a file read through its copybook
# with a native SQLite table made from the same rows (the CSV of the load).
#
#   typed_oracle.py MODULE FILE COPYBOOK CSV
#
# The file's keys: 0 ACCT-ID, 1 OWNER (duplicates), 2 BAL (signed packed),
# 3 DELTA (signed binary). Prints the failures and their count.
import csv
import sqlite3
import sys

module, path, copybook, rows = sys.argv[1:5]
conn = sqlite3.connect(":memory:")
conn.enable_load_extension(True)
conn.load_extension(module)
conn.execute("CREATE VIRTUAL TABLE t USING tessel('%s', '%s')" % (path, copybook))
columns = [r[1] for r in conn.execute("PRAGMA table_info(t)")]
types = [r[2] for r in conn.execute("PRAGMA table_info(t)")]
want = ["acct_id", "bal", "owner", "delta", "month_1", "month_2", "month_3", "rate"]
failures = []
if columns != want or types != ["INTEGER", "REAL", "TEXT", "INTEGER", "INTEGER", "INTEGER", "INTEGER", "REAL"]:
    failures.append("columns %r %r" % (columns, types))
conn.execute("CREATE TABLE n(acct_id INTEGER, bal REAL, owner TEXT, delta INTEGER, month_1 INTEGER, "
             "month_2 INTEGER, month_3 INTEGER, rate REAL)")
convert = [int, float, str, int, int, int, int, float]
with open(rows, newline="") as f:
    reader = csv.reader(f)
    next(reader)
    for row in reader:
        conn.execute("INSERT INTO n VALUES (?,?,?,?,?,?,?,?)", [c(v) for c, v in zip(convert, row)])


def same(query, args=(), ordered=False, plan=None, no_plan=None):
    got = conn.execute(query.replace("FROM n", "FROM t"), args).fetchall()
    expected = conn.execute(query, args).fetchall()
    if not ordered:
        got, expected = sorted(got, key=repr), sorted(expected, key=repr)
    if got != expected:
        failures.append("%s %r: %d rows, native %d" % (query, args, len(got), len(expected)))
    text = " ".join(str(r[-1]) for r in conn.execute("EXPLAIN QUERY PLAN " + query.replace("FROM n", "FROM t"), args))
    if plan is not None and plan not in text:
        failures.append("%s: plan %r lacks %r" % (query, text, plan))
    if no_plan is not None and no_plan in text:
        failures.append("%s: plan %r has %r" % (query, text, no_plan))


same("SELECT * FROM n")
same("SELECT count(*), round(sum(bal), 2), sum(delta) FROM n")
same("SELECT acct_id FROM n ORDER BY acct_id", ordered=True, plan="key0 (acct_id)")
for op in ("=", "<", "<=", ">", ">="):
    same("SELECT * FROM n WHERE acct_id %s ?" % op, (1234,), plan="key0 (acct_id)")
    same("SELECT * FROM n WHERE acct_id %s ?" % op, (1234.5,))
    same("SELECT * FROM n WHERE owner %s ?" % op, ("MARTIN",), plan="key1 (owner)")
    same("SELECT * FROM n WHERE owner %s ?" % op, ("MA",), plan="key1 (owner)")
    # a signed packed key is never walked for a range, nor for equality
    same("SELECT * FROM n WHERE bal %s ?" % op, (-12.5,), no_plan="key2")
    same("SELECT * FROM n WHERE bal %s ?" % op, (0,), no_plan="key2")
    same("SELECT * FROM n WHERE month_2 %s ?" % op, (6,))
same("SELECT * FROM n WHERE delta = ?", (-3,), plan="key3 (delta) =")
same("SELECT * FROM n WHERE delta = ?", (40000,))
for op in ("<", ">=", ">"):
    same("SELECT * FROM n WHERE delta %s ?" % op, (-3,), no_plan="key3 (delta) range")
same("SELECT * FROM n WHERE acct_id BETWEEN ? AND ?", (1000, 2000), plan="key0 (acct_id) range")
same("SELECT * FROM n WHERE owner BETWEEN ? AND ?", ("B", "M"), plan="key1 (owner) range")
same("SELECT * FROM n WHERE owner = ?", ("",))
same("SELECT * FROM n WHERE owner > ?", ("MARTIN\x01",))
same("SELECT * FROM n WHERE owner <= ?", ("MARTIN\x01",))
same("SELECT * FROM n WHERE acct_id = ?", ("1234",))
same("SELECT acct_id, bal FROM n ORDER BY bal, acct_id", ordered=True)
same("SELECT acct_id, delta FROM n ORDER BY delta, acct_id", ordered=True)
same("SELECT owner, acct_id FROM n ORDER BY owner, acct_id", ordered=True)
same("SELECT acct_id FROM n ORDER BY acct_id DESC", ordered=True)
for f in failures:
    print(f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
