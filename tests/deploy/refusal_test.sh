#!/usr/bin/env bash
# Refusals through the balancer of docs/deploy.md while the client is still
# sending its body: a method the program does not serve (PUT, and one it has
# never heard of) with a body of 2 MiB. The instance answers 501 before the
# body has arrived and ends the connection; were it to close with the rest of
# the body unread, the reset that follows could destroy its reply before the
# balancer had read it, and the client would get nothing, or the balancer's
# own error. Every client must get the instance's 501.
# One instance with a static site and an SQLite file as its database.
# Everything runs on 127.0.0.1; every process is ended by its PID on exit.
#   refusal_test.sh SERVER_EXE EXAMPLE_APPS SOURCE_DIR
set -euo pipefail

readonly test_name=refusal_test
server_exe=$1
example_apps=$2
source_dir=$3
# shellcheck source=tests/deploy/lib.sh
source "$source_dir/tests/deploy/lib.sh"

# Clients at once, for each method; the size of each one's body.
readonly clients=40
readonly body_bytes=$((2 * 1024 * 1024))

require_tools --no-database haproxy curl
work=$(mktemp -d)
trap deploy_cleanup EXIT
started=$(now_ms)

mkdir "$work/site"
printf '<p>site</p>\n' >"$work/site/index.htm"
start_static_instance one "$work/site"
start_single_balancer one
head -c "$body_bytes" /dev/zero >"$work/body.bin"
note "an instance and HAProxy serving $(ms_since "$started") ms after the start"

failed=0
for method in PUT BREW; do
  pids=()
  for ((i = 1; i <= clients; i++)); do
    # The status and the first line of the body: the instance's page says
    # "501 Unimplemented", the balancer's own pages say otherwise.
    curl -sS --max-time "$request_seconds" -X "$method" -H 'Expect:' --data-binary @"$work/body.bin" \
      -o "$work/$method.$i.body" -w '%{http_code}' "$balancer/upload.bin" >"$work/$method.$i.status" 2>/dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  declare -A outcomes=()
  for ((i = 1; i <= clients; i++)); do
    status=$(cat "$work/$method.$i.status")
    body=$(head -c 17 "$work/$method.$i.body" 2>/dev/null || true)
    [[ $status == 501 && $body == '501 Unimplemented' ]] || failed=$((failed + 1))
    outcome="$status ${body:-(no body)}"
    outcomes[$outcome]=$((${outcomes[$outcome]:-0} + 1))
  done
  for outcome in "${!outcomes[@]}"; do note "$method: ${outcomes[$outcome]} x $outcome"; done
  unset outcomes
done
((failed == 0)) || fail "$failed of $((2 * clients)) clients did not get the instance's 501"
note "every client got its 501"
