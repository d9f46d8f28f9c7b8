import sqlite3, sys  # python3 examples/tessel_rows.py build/libtessel_sqlite FILE
conn = sqlite3.connect(":memory:"); conn.enable_load_extension(True); conn.load_extension(sys.argv[1])
conn.row_factory = sqlite3.Row
conn.execute("CREATE VIRTUAL TABLE t USING tessel('%s')" % sys.argv[2].replace("'", "''"))
for row in conn.execute("SELECT * FROM t LIMIT 10"): print({k: row[k] for k in row.keys()})
