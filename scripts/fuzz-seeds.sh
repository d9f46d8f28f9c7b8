#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets in fuzz/corpus/<target>/ from
# small real files: indexed files made by gen and filled by load in each
# configuration (also for the recovery readers of rebuild), a small message
# catalog, parameter lists, collating files, load sources and the C-ISAM
# pairs of the test fixtures. The seeds of rm85 and mf were made once with the
# writers of tests/convert/foreign_files.h and are kept as they are.
#
#   scripts/fuzz-seeds.sh [tessu]      (default build/tessu)
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
tessu=$(realpath "${1:-$root/build/tessu}")
corpus=$root/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

for t in file_read file_write recovery catalog gen_list collating params load_source cisam; do
  rm -rf "${corpus:?}/$t"
  mkdir -p "$corpus/$t"
done

be16() { printf "\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
be32() { be16 $(($1 >> 16 & 65535)); be16 $(($1 & 65535)); }

# --- indexed files ------------------------------------------------------------
# name,physical;logical;keys;collating file;comment, made with each version.
cp "$root/examples/names.col" .
cat > files.lst <<'LIST'
FIX,1,1,1,0,0;24,0,1;1,0,6,0
DUP,1,1,1,0,0;24,0,2;1,0,6,0,1,1,4,6
VAR,1,1,1,0,0;40,8,1;1,0,6,0;;variable length
CMP,1,1,1,70,0;40,16,2;1,0,6,0,2,1,2,6,3,10
SCR,1,1,1,0,1;24,0,1;1,0,6,0
BIG,2,1,1,0,0;24,0,1;1,0,6,0
COL,1,1,1,0,0;24,0,1;1,0,6,0;names.col;collated
LIST
# Records: a 6-digit key, then a varying name; some keys share long prefixes.
for i in $(seq 1 40); do
  printf '%06d%-4s%-14s\n' $((i * 37 % 1000)) "$(printf 'k%02d' $((i % 7)))" "Name$((i % 5))xxxxxxxxxx"
done > records.txt

pack() {  # pack data [index]: the input layout of the file targets
  local data=$1 index=${2:-}
  local n; n=$(stat -c %s "$data")
  be16 "$n"
  cat "$data"
  if [ -n "$index" ] && [ -f "$index" ]; then cat "$index"; fi
}

for v in 2 3 4; do
  mkdir "v$v"; cp names.col "v$v/"
  (cd "v$v" && "$tessu" -gen -$v ../files.lst . >/dev/null 2>&1 || true)
  for f in FIX DUP VAR CMP SCR BIG COL; do
    [ -f "v$v/$f" ] || continue
    # An empty file too, for the smallest seeds.
    [ "$f" = FIX ] && pack "v$v/$f" "v$v/$f.tix" > "$corpus/file_read/v${v}_empty"
    "$tessu" -load -t records.txt "v$v/$f" >/dev/null 2>&1 || true
    pack "v$v/$f" "v$v/$f.tix" > "$corpus/file_read/v${v}_$f"
  done
  # The recovery readers: the shapes that decode records differently.
  for f in VAR CMP SCR; do
    if [ -f "$corpus/file_read/v${v}_$f" ]; then cp "$corpus/file_read/v${v}_$f" "$corpus/recovery/"; fi
  done
  # Writes: 4 operations (write, rewrite, delete, read next; length bits
  # above), then the file; the second seed asks for the bulk open.
  { printf '\x08\x00A\x01A\x02A\x03B'; pack "v$v/DUP" "v$v/DUP.tix"; } > "$corpus/file_write/v${v}_dup"
  two=CMP; [ -f "v$v/CMP" ] || two=VAR   # version 2 keys have one segment
  { printf '\x08\x80C\x05C\x02C\x00D'; pack "v$v/$two" "v$v/$two.tix"; } > "$corpus/file_write/v${v}_bulk"
done

# --- message catalog ----------------------------------------------------------
# Messages 1 to 4 at offsets after the index table (6 * (4 + 1) + 6 = 36).
{
  printf '\x51\x54\x01\x6d\x01\x05'
  s1='%1: File broken (code %2)\n'; s2a='one'; s2b='two \t tab'; s3='Record #%lu is being truncated\n'
  off=36
  be32 $off; be16 1; off=$((off + ${#s1} + 1))
  be32 $off; be16 2; off=$((off + ${#s2a} + 1 + ${#s2b} + 1))
  be32 $off; be16 0; off=$((off + ${#s3} + 1))
  be32 4294967295; be16 0
  printf '%s\0%s\0%s\0%s\0' "$s1" "$s2a" "$s2b" "$s3"
  printf '\\0101\\"quoted\\"\0'
} > "$corpus/catalog/small"

# --- gen parameter lists, parameter strings, collating files --------------------
grep -v '^#' "$root/examples/files.lst" > "$corpus/gen_list/example"
printf 'A,1,1,1,0,0;100,0,1;1,0,10,0\nB,S\nC,1,4,200,2,0\nD,comment,0,0,1\n# note\n' > "$corpus/gen_list/forms"
printf 'T,1,1,1,0,0;100,0,1;1,0,10,0;names.col;a;b\n' > "$corpus/gen_list/table"
cp "$root/examples/names.col" "$corpus/collating/names"
printf 'zyxwvutsrqponmlkjihgfedcba\n\\000-\\037\n' > "$corpus/collating/reverse"
printf '\x04%s\n%s\n%s\n%s' '1,1,1,0,0' '100,0,1' '1,0,10,0' 'comment' > "$corpus/params/v4"
printf '\x05%s\n%s\n%s\n%s' '2,4,4,70,1' '400,40,2' '1,0,12,0,2,1,8,12,6,20' 'orders' > "$corpus/params/v4_table"
printf '\x00%s\n%s\n%s' '1,1,1,0,0' '120,0,2' '1,0,8,0,1,1,30,8' > "$corpus/params/v2"
printf '\x01%s\n%s' '1,4' '200,2,10,0,20,10,D' > "$corpus/params/short"

# --- load sources -------------------------------------------------------------
# Byte 0 the format (0 fixed, 1 4-byte prefix, 2 2-byte prefix, 3 text),
# byte 1 the record size less one.
{ printf '\x03\x17'; head -12 records.txt; } > "$corpus/load_source/text"
{ printf '\x00\x07'; printf 'AAAAAAAABBBBBBBBAAAAAAAACCCC'; } > "$corpus/load_source/fixed"
{ printf '\x01\x0f'; printf '\x05\x00\x00\x00hello\x03\x00\x00\x00abc\x05\x00\x00\x00hellx'; } > "$corpus/load_source/prefix4"
{ printf '\x02\x0f'; printf '\x00\x05hello\x00\x02hi\x00\x05hello\x00\x20'; } > "$corpus/load_source/prefix2"

# --- C-ISAM pairs ---------------------------------------------------------------
# The index file behind its 2-byte length, then the data file.
for f in onerec orders; do
  { be16 "$(stat -c %s "$root/tests/fixtures/cisam/$f.idx")"
    cat "$root/tests/fixtures/cisam/$f.idx" "$root/tests/fixtures/cisam/$f.dat"; } > "$corpus/cisam/$f"
done

du -sh "$corpus"
