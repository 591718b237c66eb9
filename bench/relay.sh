#!/usr/bin/env bash
# Measures the JSON request relay: wrk drives the program (headless, quiet)
# with one JSON request over 50 keep-alive connections for 10 s, through an
# echo request plug-in in a temporary app folder. Then bench/relay measures,
# on the same library, the bare cycle the server repeats for every JSON
# request (load, look up the export, call, unload) for 3 s. Prints both rates
# and their ratio; the goal is a ratio of at least 0.8.
#
#   bench/relay.sh
#
# Builds the release build when needed and installs wrk when missing. The echo
# plug-in is compiled from tests/plugins/echo.cpp with the release build's C++
# compiler (the release build has no tests). The server is ended by its PID
# whatever happens.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"

readonly wrk_options=(-t1 -c50 -d10s)
readonly cycle_seconds=3
readonly request='{"search":"?demo","m":1}'
# The request encoded once, as a page's script would send it.
readonly request_path='/%7B%22search%22%3A%22%3Fdemo%22%2C%22m%22%3A1%7D'

bench_install wrk curl
bench_build_release orvel-server bench_relay

work=$(mktemp -d /tmp/orvel-relay-XXXXXX)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && { bench_stop "$server_pid" || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# The echo plug-in as the app "demo".
bench_build_echo_plugin "$work/demo.dll"

port=$(bench_free_port)
printf '[Main]\nPort=%s\n[Database]\nConnectionString=Driver=SQLite3;Database=%s\n' \
  "$port" "$work/main.db" >"$work/main.ini"
"$bench_build/orvel-server" --headless --quiet --app-folder "$work" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
if ! bench_wait_listening "$port" "$server_pid"; then
  echo "orvel-server did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
fi

# The relay must answer with the completed request before its figures count.
expected="{\"search\":\"?demo\",\"m\":1,\"ovpath\":\"$work/\",\"ovname\":\"demo\"}"
got=$(curl -s "http://127.0.0.1:$port$request_path" || true)
if [[ "$got" != "$expected" ]]; then
  echo "the relay answered $request with '$got', expected '$expected'" >&2
  exit 1
fi

wrk "${wrk_options[@]}" "http://127.0.0.1:$port$request_path" | tee "$work/wrk.out"

status=0
bench_stop "$server_pid" || status=$?
server_pid=
if ((status != 0)); then
  echo "orvel-server ended with status $status:" >&2
  cat "$work/server.err" >&2
  exit 1
fi

# The bare cycles run after the server has gone, so they have the machine to
# themselves as the server had.
"$bench_build/bench/relay" "$work/demo.dll" "$cycle_seconds" | tee "$work/cycles.out"

relay_rate=$(bench_wrk_requests <"$work/wrk.out")
cycle_rate=$(awk '/^bare cycles per second:/ {print $5}' "$work/cycles.out")
echo
echo "== JSON request relay, wrk ${wrk_options[*]}, bare cycles for ${cycle_seconds} s =="
echo "relay requests per second: $relay_rate"
echo "bare load-call-unload cycles per second: $cycle_rate"
awk -v a="$relay_rate" -v b="$cycle_rate" \
  'BEGIN {if (b + 0 > 0) printf "relay / bare cycle: %.2f (goal: at least 0.80)\n", a / b}'
failed=0
errors=$(bench_wrk_errors <"$work/wrk.out")
if [[ -n "$errors" ]]; then
  echo "wrk reported failures:"
  echo "$errors"
  failed=1
fi
if [[ -s "$work/server.err" ]]; then
  echo "orvel-server wrote to stderr (first lines):"
  head -n 5 "$work/server.err" | sed 's/^/  /'
  failed=1
fi
exit "$failed"
