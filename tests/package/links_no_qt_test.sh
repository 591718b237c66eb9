#!/usr/bin/env bash
# The program links no Qt library, directly or through another library: the
# window is a module of its own (orvel-server-window.so).
#   links_no_qt_test.sh PROGRAM
set -euo pipefail
libraries=$(ldd "$1")
[[ $libraries == *libc.so* ]] || { echo "ldd listed no C library for $1:" >&2; echo "$libraries" >&2; exit 1; }
if grep -i 'qt' <<<"$libraries"; then
  echo "links_no_qt_test: $1 links the libraries above" >&2
  exit 1
fi
echo "links_no_qt_test: $1 links no Qt library"
