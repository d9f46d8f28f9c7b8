#!/usr/bin/env bash
# Runs tessu's main job on the bundled example, in a scratch directory.
set -euo pipefail
tessu=$(realpath "$1")
examples=$(realpath "$(dirname "$0")/../examples")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "\$ tessu -version"
"$tessu" -version
echo "\$ tessu"
"$tessu" || true
# Make the example files that the bundled parameter list describes, then
# report on the indexed ones.
cp "$examples/files.lst" "$examples/names.col" .
echo "\$ tessu -gen files.lst ."
"$tessu" -gen files.lst .
echo "\$ tessu -info -k CUSTOMER ORDERS"
"$tessu" -info -k CUSTOMER ORDERS
echo "\$ tessu -info -x ORDERS"
"$tessu" -info -x ORDERS
echo "\$ tessu -size CUSTOMER ORDERS HISTORY.SEQ"
"$tessu" -size CUSTOMER ORDERS HISTORY.SEQ
echo "\$ tessu -zero CUSTOMER ORDERS"
"$tessu" -zero CUSTOMER ORDERS
# Load the bundled orders (one per text line) into ORDERS, report on it and
# unload it again: the records come back in order-number order.
echo "\$ tessu -load -t orders.txt ORDERS"
"$tessu" -load -t "$examples/orders.txt" ORDERS
echo "\$ tessu -info ORDERS"
"$tessu" -info ORDERS
echo "\$ tessu -unload -t ORDERS orders.out"
"$tessu" -unload -t ORDERS orders.out
echo "\$ cat orders.out"
cat orders.out
# Check the loaded file at the fullest level: no output and status 0 mean sound.
echo "\$ tessu -check -f ORDERS; echo status \$?"
status=0
"$tessu" -check -f ORDERS || status=$?
echo "status $status"
echo "\$ tessu -tree ORDERS; head -12 t_tree"
"$tessu" -tree ORDERS
head -12 t_tree

# Rebuild and convert, run only when this tessu has them: a command that is
# not built yet answers with the usage text and status 255.
has_command() { "$tessu" "$1" -a </dev/null >/dev/null 2>&1; }

if has_command -rebuild; then
  # A copy of ORDERS whose primary-key index node is overwritten with zero
  # bytes: the records are intact, the index that finds them is not.
  echo "\$ cp ORDERS DAMAGED; cp ORDERS.tix DAMAGED.tix"
  cp ORDERS DAMAGED
  cp ORDERS.tix DAMAGED.tix
  echo "\$ dd if=/dev/zero of=DAMAGED.tix bs=512 seek=1 count=2 conv=notrunc"
  dd if=/dev/zero of=DAMAGED.tix bs=512 seek=1 count=2 conv=notrunc 2>/dev/null
  echo "\$ tessu -check -f DAMAGED; echo status \$?"
  status=0
  "$tessu" -check -f DAMAGED 2>&1 || status=$?
  echo "status $status"
  # Rebuild walks the data records without the index, writes them into a new
  # file and puts it in the old one's place (-a: without asking).
  echo "\$ tessu -rebuild -a DAMAGED"
  "$tessu" -rebuild -a DAMAGED 2>&1
  echo "\$ tessu -check -f DAMAGED; echo status \$?"
  status=0
  "$tessu" -check -f DAMAGED 2>&1 || status=$?
  echo "status $status"
  echo "\$ tessu -unload -t DAMAGED damaged.out; cmp orders.out damaged.out && echo same records"
  "$tessu" -unload -t DAMAGED damaged.out
  cmp orders.out damaged.out && echo "same records"
else
  echo "(this tessu has no -rebuild yet: the rebuild example is skipped)"
fi

if has_command -convert; then
  # A small C-ISAM pair. cust.dat: slots of a 30-byte record and one more byte
  # that is not 0 for a live record (here a line feed, so the file reads as
  # text). cust.idx: the dictionary in its first 512-byte node (magic fe53,
  # node size - 1 = 511, 1 key, record size 30, key descriptions in node 2)
  # and node 2 holding one key description: a 6-byte part at offset 0, no
  # duplicates.
  printf '%s\n' '000104Miller & Sons, Leeds    ' '000017Abbott Tools, Hull      ' \
                '000233Carver Office Supply    ' > cust.dat
  {
    printf '\xfe\x53\x00\x00\x00\x00\x01\xff\x00\x01\x00\x00\x00\x00\x1e\x00\x00\x00\x02'
    head -c $((512 - 19)) /dev/zero
    printf '\x00\x12\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x06\x00\x00\x00'
    head -c $((512 - 18)) /dev/zero
  } > cust.idx
  echo "\$ cat cust.dat"
  cat cust.dat
  # -a: no warning question. The pair stays; the new file is cust.tes.
  echo "\$ tessu -convert -a cust"
  "$tessu" -convert -a cust 2>&1
  echo "\$ tessu -info -k cust.tes"
  "$tessu" -info -k cust.tes
  echo "\$ tessu -unload -t cust.tes cust.out; cat cust.out"
  "$tessu" -unload -t cust.tes cust.out
  cat cust.out
else
  echo "(this tessu has no -convert yet: the conversion example is skipped)"
fi
