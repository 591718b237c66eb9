#!/usr/bin/env bash
# Load, soak and fault runs against the release build of the program, every
# reply checked byte for byte (see bench/soak.cpp for the parts):
#
#   bench/soak.sh            the full run (several minutes)
#   bench/soak.sh --quick    every part scaled down (under a minute)
#
# Builds the release build when needed; the echo request plug-in is compiled
# from tests/plugins/echo.cpp with the release build's C++ compiler (the
# release build has no tests). Everything listens on 127.0.0.1 only, and the
# soak program ends the server it started by its PID. The exit status is that
# of the soak program: 0 when every part passed.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"

bench_build_release orvel-server bench_soak

work=$(mktemp -d /tmp/orvel-soak-plugin-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Built as the project builds plug-ins: hidden symbols but the exports, and no
# GNU unique symbols, so that the library really unloads after each call.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$bench_build/CMakeCache.txt")
"${compiler:-c++}" -std=c++20 -O2 -shared -fPIC -fvisibility=hidden -fvisibility-inlines-hidden \
  -fno-gnu-unique -I"$bench_root/include" "$bench_root/tests/plugins/echo.cpp" -o "$work/echo.dll"

"$bench_build/bench/soak" "$@" --server "$bench_build/orvel-server" --echo-plugin "$work/echo.dll"
