#!/usr/bin/env bash
# Installs the build and test tools when they are missing (Debian-based machine).
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# groff checks the manual page in the tests; man shows it.
command -v groff >/dev/null || need+=(groff-base)
command -v man >/dev/null || need+=(man-db)
# GnuCOBOL's compiler and run-time with its header, for the COBOL file handler
# (libtesselfh, tessel-cobc) and the COBOL programs of the tests.
command -v cobc >/dev/null || need+=(gnucobol3)
[ -f /usr/include/libcob/common.h ] || need+=(libcob4-dev)
# libcrypto with its headers, for the SHA-256 digest of check -h.
[ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
# clang with its libFuzzer runtime, for the fuzz targets.
if ! command -v clang++ >/dev/null; then
  need+=(clang)
elif [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  need+=("libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev")
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}"
fi
