# Compares the tessel module's table over a file with a native SQLite table
# holding the same records.
#
#   oracle.py MODULE FILE RECORDS read|write
#
# RECORDS holds the file's records, one a line. The file has key 0: 6 bytes
# at 0 (unique) and key 1: 3 bytes at 20 then 4 bytes at 6 (duplicates).
# read: the same answers to every query, and the plan of each keyed query
# names its key. write: the same writes applied to both, then the same
# rows; the native table's records go to FILE.expected (in key 0 order) for
# the caller to compare with the file's own unload.
import sqlite3
import sys

module, path, records, mode = sys.argv[1:5]
conn = sqlite3.connect(":memory:")
conn.enable_load_extension(True)
conn.load_extension(module)
conn.execute("CREATE VIRTUAL TABLE t USING tessel('%s')" % path.replace("'", "''"))
conn.execute("CREATE TABLE n(record BLOB, key0 BLOB GENERATED ALWAYS AS (substr(record, 1, 6)) STORED UNIQUE, "
             "key1 BLOB GENERATED ALWAYS AS (CAST(substr(record, 21, 3) || substr(record, 7, 4) AS BLOB)) STORED)")


for line in open(records, "rb").read().split(b"\n"):
    if line:
        conn.execute("INSERT INTO n(record) VALUES (?)", (line,))

failures = []


def same(query, args=(), ordered=False, plan=None):
    got = conn.execute(query.replace("FROM n", "FROM t"), args).fetchall()
    want = conn.execute(query, args).fetchall()
    if not ordered:
        got, want = sorted(got), sorted(want)
    if got != want:
        failures.append("%s %r: %d rows, native %d" % (query, args, len(got), len(want)))
    if plan is not None:
        text = " ".join(str(r[-1]) for r in conn.execute("EXPLAIN QUERY PLAN " + query.replace("FROM n", "FROM t"), args))
        if plan not in text:
            failures.append("%s: plan %r lacks %r" % (query, text, plan))


def b(s):
    return s.encode()


if mode == "write":
    # The native table's key columns follow its record: a statement that
    # sets them on the module's table sets only the record on the native one.
    def both(query, args=(), native=None, native_args=None):
        outcomes = []
        for table in ("t", "n"):
            q, a = (native, native_args) if table == "n" and native else (query, args)
            try:
                cur = conn.execute(q.replace("{T}", table), a)
                outcomes.append(("ok", cur.rowcount))
            except sqlite3.Error as e:
                outcomes.append(("error", type(e).__name__))
        if outcomes[0] != outcomes[1]:
            failures.append("%s %r: %r, native %r" % (query, args, outcomes[0], outcomes[1]))

    new = b"999990ROME xxxxxxxxx0000000001"
    both("INSERT INTO {T}(record) VALUES (?)", (new,))
    both("INSERT INTO {T}(record, key0, key1) VALUES (?, ?, ?)", (b"999991OSLO xxxxxxxxx0000000002", b"999991", b"000OSLO"),
         "INSERT INTO {T}(record) VALUES (?)", (b"999991OSLO xxxxxxxxx0000000002",))
    # key columns given write their bytes over the record's
    both("INSERT INTO {T}(record, key1) VALUES (?, ?)", (b"999992OSLO xxxxxxxxx0000000003", b"004BERG"),
         "INSERT INTO {T}(record) VALUES (?)", (b"999992BERG xxxxxxxxx0040000003",))
    # every record whose key 0 starts with 0 changes its city
    both("UPDATE {T} SET record = CAST(substr(record, 1, 6) || 'BERN' || substr(record, 11) AS BLOB), "
         "key1 = CAST(substr(record, 21, 3) || 'BERN' AS BLOB) WHERE key0 < CAST('1' AS BLOB)",
         native="UPDATE {T} SET record = CAST(substr(record, 1, 6) || 'BERN' || substr(record, 11) AS BLOB) "
         "WHERE key0 < CAST('1' AS BLOB)", native_args=())
    # a key column set alone changes those bytes of the record
    both("UPDATE {T} SET key1 = CAST(substr(record, 21, 3) || 'GENF' AS BLOB) WHERE key0 BETWEEN CAST('2' AS BLOB) AND CAST('3' AS BLOB)",
         (), "UPDATE {T} SET record = CAST(substr(record, 1, 6) || 'GENF' || substr(record, 11) AS BLOB) "
         "WHERE key0 BETWEEN CAST('2' AS BLOB) AND CAST('3' AS BLOB)", ())
    # the record alone, changing key 1's bytes: the key follows the record
    both("UPDATE {T} SET record = CAST(substr(record, 1, 20) || '005' || substr(record, 24) AS BLOB) "
         "WHERE key0 BETWEEN CAST('4' AS BLOB) AND CAST('5' AS BLOB)")
    # key 0 stays: refused in the module's table (the native one has no such rule)
    got = None
    try:
        conn.execute("UPDATE t SET record = CAST('888888' || substr(record, 7) AS BLOB) WHERE key0 = CAST('999990' AS BLOB)")
    except sqlite3.Error as e:
        got = str(e)
    if got != "key0: UPDATE cannot change a record's key 0; DELETE the record and INSERT it again":
        failures.append("key 0 update: %r" % got)
    both("DELETE FROM {T} WHERE key1 BETWEEN CAST('000L' AS BLOB) AND CAST('000M' AS BLOB)")
    both("DELETE FROM {T} WHERE key0 > CAST('9' AS BLOB) AND key1 > CAST('001' AS BLOB)")
    both("DELETE FROM {T} WHERE key0 = CAST('999991' AS BLOB)")
    # the duplicate is refused in both
    both("INSERT INTO {T}(record) VALUES (?)", (new,))
    same("SELECT record, key0, key1 FROM n")
    with open(path + ".expected", "wb") as out:
        for (r,) in conn.execute("SELECT record FROM n ORDER BY key0"):
            out.write(r + b"\n")
else:
    lo, hi = b("3"), b("6")
    same("SELECT record, key0, key1 FROM n")
    same("SELECT count(*) FROM n")
    same("SELECT record FROM n ORDER BY key0", ordered=True, plan="key0")
    same("SELECT key0 FROM n ORDER BY key1, key0", ordered=True)
    same("SELECT key1 FROM n ORDER BY key1 DESC", ordered=True)
    first = conn.execute("SELECT key0, key1 FROM n ORDER BY key0 LIMIT 1 OFFSET 57").fetchone()
    same("SELECT record FROM n WHERE key0 = ?", (first[0],), plan="key0 =")
    same("SELECT record FROM n WHERE key1 = ?", (first[1],), plan="key1 =")
    for op in ("<", "<=", ">", ">="):
        same("SELECT record FROM n WHERE key0 %s ?" % op, (first[0],), plan="key0 range")
        same("SELECT record FROM n WHERE key0 %s ?" % op, (lo,), plan="key0 range")
        same("SELECT record FROM n WHERE key1 %s ?" % op, (first[1],), plan="key1 range")
    same("SELECT record FROM n WHERE key0 BETWEEN ? AND ?", (lo, hi), plan="key0 range")
    same("SELECT key0 FROM n WHERE key0 BETWEEN ? AND ? ORDER BY key0", (lo, hi), ordered=True)
    same("SELECT key1 FROM n WHERE key1 BETWEEN ? AND ? ORDER BY key1", (b("000L"), b("001P")), ordered=True, plan="key1 range")
    same("SELECT record FROM n WHERE key0 > ? AND key0 < ?", (hi, lo))
    # bounds that are no BLOBs, longer than the key, or empty
    same("SELECT record FROM n WHERE key0 = ?", (first[0].decode(),))
    same("SELECT record FROM n WHERE key0 > ?", ("5",))
    same("SELECT record FROM n WHERE key0 < ?", (7,))
    same("SELECT record FROM n WHERE key0 <= ?", (first[0] + b"\x00",))
    same("SELECT record FROM n WHERE key0 > ?", (first[0] + b"\x00",))
    same("SELECT record FROM n WHERE key0 >= ?", (b"",))
    same("SELECT record FROM n WHERE key0 = ?", (b"",))
    same("SELECT record FROM n WHERE key0 IS NULL")
    # a join of the table with itself: two walks at once
    same("SELECT a.key0, b.key0 FROM n a JOIN n b ON a.key1 = b.key1 WHERE a.key0 < ?".replace("FROM n a JOIN n b", "FROM n a JOIN n b"), (lo,))
    got = conn.execute("SELECT a.key0, b.key0 FROM t a JOIN t b ON a.key1 = b.key1").fetchall()
    want = conn.execute("SELECT a.key0, b.key0 FROM n a JOIN n b ON a.key1 = b.key1").fetchall()
    if sorted(got) != sorted(want):
        failures.append("self join: %d rows, native %d" % (len(got), len(want)))

for f in failures:
    print(f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
