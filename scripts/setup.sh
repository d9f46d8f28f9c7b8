#!/usr/bin/env bash
# Installs the tools one make target needs, when they are missing
# (Debian-based machine):
#
#   scripts/setup.sh example   cmake, g++, make: what `make example` needs
#   scripts/setup.sh test      the same, and GoogleTest, groff and man (the
#                              tests of the manual page), GnuCOBOL with its
#                              header (the COBOL file handler and its tests),
#                              libcrypto's header (check -h)     (the default)
#   scripts/setup.sh fuzz      the same as test, and clang with libFuzzer
#
# Packages are installed with apt-get: directly as root, through sudo
# otherwise. Without either (no root, no sudo, or no apt-get) nothing is
# installed: the script names the packages to install and fails.
set -euo pipefail
purpose=${1:-test}
case "$purpose" in
  example | test | fuzz) ;;
  *) echo "setup.sh: unknown purpose '$purpose' (example, test or fuzz)" >&2; exit 2 ;;
esac

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
if [ "$purpose" != example ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  # groff checks the manual page in the tests; man shows it.
  command -v groff >/dev/null || need+=(groff-base)
  command -v man >/dev/null || need+=(man-db)
  # GnuCOBOL's compiler and run-time with its header, for the COBOL file
  # handler (libtesselfh, tessel-cobc) and the COBOL programs of the tests.
  command -v cobc >/dev/null || need+=(gnucobol3)
  [ -f /usr/include/libcob/common.h ] || need+=(libcob4-dev)
  # libcrypto with its headers, for the SHA-256 digest of check -h.
  [ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
  # SQLite's header and shell, for the SQLite module and its tests.
  [ -f /usr/include/sqlite3ext.h ] || need+=(libsqlite3-dev)
  command -v sqlite3 >/dev/null || need+=(sqlite3)
fi
if [ "$purpose" = fuzz ]; then
  # clang with its libFuzzer runtime, for the fuzz targets.
  if ! command -v clang++ >/dev/null; then
    need+=(clang)
  elif [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
    need+=("libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev")
  fi
fi
[ ${#need[@]} -eq 0 ] && exit 0

# sudo resets the environment: env passes the variable through it.
if [ "$(id -u)" -eq 0 ]; then
  run=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null; then
  run=(sudo env DEBIAN_FRONTEND=noninteractive)
else
  run=()
fi
if [ ${#run[@]} -eq 0 ] || ! command -v apt-get >/dev/null; then
  echo "setup.sh: these packages are missing: ${need[*]}" >&2
  if command -v apt-get >/dev/null; then
    echo "setup.sh: install them as root: apt-get install ${need[*]}" >&2
  else
    echo "setup.sh: install them with the system's package manager" >&2
  fi
  exit 1
fi
"${run[@]}" apt-get update -q
"${run[@]}" apt-get install -y -q "${need[@]}"
