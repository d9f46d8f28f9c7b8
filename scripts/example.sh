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
