# Compares the tessel module's table over a file read through its copybook
# with a native SQLite table made from the same rows (the CSV of the load).
#
#   typed_oracle.py MODULE FILE COPYBOOK CSV [write]
#
# write: the same writes applied to both first (a REAL written to a field is
# rounded to its scale: the native statement rounds it too), and the values
# that do not fit refused, naming the column.
#
# The file's keys: 0 ACCT-ID, 1 OWNER (duplicates), 2 BAL (signed packed),
# 3 DELTA (signed binary), 4 MONTH(1) then DELTA then OWNER (duplicates). Prints the failures and their count.
import csv
import sqlite3
import sys

module, path, copybook, rows = sys.argv[1:5]
mode = sys.argv[5] if len(sys.argv) > 5 else "read"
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
conn.execute("CREATE TABLE n(acct_id INTEGER PRIMARY KEY, bal REAL, owner TEXT, delta INTEGER, month_1 INTEGER, "
             "month_2 INTEGER, month_3 INTEGER, rate REAL)")
convert = [int, float, str, int, int, int, int, float]
with open(rows, newline="") as f:
    reader = csv.reader(f)
    next(reader)
    for row in reader:
        conn.execute("INSERT INTO n VALUES (?,?,?,?,?,?,?,?)", [c(v) for c, v in zip(convert, row)])


def both(query, native=None):
    outcomes = []
    for table in ("t", "n"):
        q = native if table == "n" and native else query
        try:
            cur = conn.execute(q.replace("{T}", table))
            outcomes.append(("ok", cur.rowcount))
        except sqlite3.Error as e:
            outcomes.append(("error", type(e).__name__))
    if outcomes[0] != outcomes[1]:
        failures.append("%s: %r, native %r" % (query, outcomes[0], outcomes[1]))


def refused(query, message):
    before = conn.execute("SELECT * FROM t").fetchall()
    try:
        conn.execute(query)
        failures.append("%s: not refused" % query)
    except sqlite3.Error as e:
        if str(e) != message:
            failures.append("%s: %r" % (query, str(e)))
    if conn.execute("SELECT * FROM t").fetchall() != before:
        failures.append("%s: changed the file" % query)


if mode == "write":
    both("INSERT INTO {T} VALUES (999999, -1.25, 'NEW', -5, 1, 2, 3, 0.5)")
    both("INSERT INTO {T} VALUES (999999, 0, 'TWICE', 0, 1, 1, 1, 0)")
    both("UPDATE {T} SET bal = bal + 1.004, owner = 'UPD' WHERE owner = 'MA'",
         "UPDATE {T} SET bal = round(bal + 1.004, 2), owner = 'UPD' WHERE owner = 'MA'")
    both("UPDATE {T} SET delta = delta - 1, month_3 = 12 WHERE delta > 0 AND delta < 9999")
    both("DELETE FROM {T} WHERE bal < -1000")
    both("DELETE FROM {T} WHERE acct_id BETWEEN 1000 AND 50000")
    refused("UPDATE t SET owner = 'TOOLONGNAME' WHERE acct_id = 999999", "owner: longer than the field (8 bytes)")
    refused("UPDATE t SET month_1 = 123 WHERE acct_id = 999999", "month_1: more digits than the picture (2)")
    refused("UPDATE t SET bal = 'abc' WHERE acct_id = 999999", "bal: not a number")
    refused("UPDATE t SET delta = NULL WHERE acct_id = 999999", "delta: a field holds no NULL")
    refused("UPDATE t SET acct_id = 5 WHERE acct_id = 999999",
            "acct_id: UPDATE cannot change a record's key 0; DELETE the record and INSERT it again")
    refused("INSERT INTO t VALUES (-5, 0, '', 0, 1, 1, 1, 0)", "acct_id: a negative value for an unsigned item")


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
# every field of the split key: its whole value (values with no form in
# their field, and kinds that SQLite converts, too)
for args in ((4, -3, "MARTIN"), (4, -3, "MARTIN "), (4.0, -3, "MARTIN"), (4.5, -3, "MA"), (4, 99999, "MA"),
             (4, -3, "TOOLONGNAME"), ("4", -3, "MARTIN"), (4, -3, ""), (1, 17, "A B")):
    same("SELECT * FROM n WHERE month_1 = ? AND delta = ? AND owner = ?", args)
same("SELECT * FROM n WHERE month_1 = ? AND delta = ? AND owner = ?", (4, -3, "MARTIN"),
     plan="key4 (month_1, delta, owner) =")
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
