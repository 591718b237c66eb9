#!/usr/bin/env bash
# Drives bench/text_reply (a five-byte text reply to every GET) with wrk over
# 50 keep-alive connections for 10 s and prints the requests per second and
# the server's heap allocations per request.
#
#   bench/text_reply.sh
#
# Builds the release build when needed and installs wrk when missing. The
# server is ended by its PID whatever happens.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"

readonly wrk_options=(-t1 -c50 -d10s)

bench_install wrk
bench_build_release bench_text_reply

work=$(mktemp -d /tmp/orvel-text-reply-XXXXXX)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && { bench_stop "$server_pid" || true; }
  rm -rf "$work"
}
trap cleanup EXIT

port=$(bench_free_port)
"$bench_build/bench/text_reply" "$port" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
if ! bench_wait_listening "$port" "$server_pid"; then
  echo "text_reply did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
fi

wrk "${wrk_options[@]}" "http://127.0.0.1:$port/" | tee "$work/wrk.out"

status=0
bench_stop "$server_pid" INT || status=$?
server_pid=
if ((status != 0)); then
  echo "text_reply ended with status $status:" >&2
  cat "$work/server.err" >&2
  exit 1
fi

echo
echo "== text reply, wrk ${wrk_options[*]} =="
echo "requests per second: $(bench_wrk_requests <"$work/wrk.out")"
grep -E '^(requests served|allocations per request|allocated bytes per request):' "$work/server.out"
errors=$(bench_wrk_errors <"$work/wrk.out")
if [[ -n "$errors" ]]; then
  echo "wrk reported failures:"
  echo "$errors"
  exit 1
fi
