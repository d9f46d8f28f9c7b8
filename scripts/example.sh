#!/usr/bin/env bash
# Runs tessu's main job on the bundled example, in a scratch directory.
set -euo pipefail
tessu=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "\$ tessu -version"
"$tessu" -version
echo "\$ tessu"
"$tessu" || true
