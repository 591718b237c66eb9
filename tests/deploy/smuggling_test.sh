#!/usr/bin/env bash
# Request smuggling through the balancer of docs/deploy.md. HAProxy sends the
# requests of all its clients over a few pooled connections to an instance.
# An attacker hides a second request in the body of its own: framed by
# Content-Length on a GET or HEAD, in a chunked body, behind two
# Content-Length lines. Were the instance to frame that body otherwise than
# the balancer, the hidden request would stay on the pooled connection, and
# the next visitor whose request went over it would get the hidden request's
# reply (a file the attacker chose), or have its own request line and cookie
# swallowed as a header line of the hidden request. After every attack a
# visitor asks for the site's page on a connection of its own; every visitor
# must get exactly that page. The balancer may refuse an attack itself (400):
# that is fine, only the visitors' replies count.
# One instance with a static site and an SQLite file as its database, so no
# database server is needed. Everything runs on 127.0.0.1; every process is
# ended by its PID on exit.
#   smuggling_test.sh SERVER_EXE EXAMPLE_APPS SOURCE_DIR
set -euo pipefail

readonly test_name=smuggling_test
server_exe=$1
example_apps=$2
source_dir=$3
# shellcheck source=tests/deploy/lib.sh
source "$source_dir/tests/deploy/lib.sh"

# Each attack form is sent this many times, each time followed by one
# visitor's request.
readonly rounds=5

require_tools --no-database haproxy curl
work=$(mktemp -d)
trap deploy_cleanup EXIT
started=$(now_ms)

# The site: the visitors' page, and the file the attacker plants a request
# for, holding a marker found nowhere else.
marker="planted-file-$RANDOM$RANDOM"
mkdir "$work/site"
printf '<!DOCTYPE html>\n<title>Visitors</title>\n<p>The page every visitor asked for.</p>\n' \
  >"$work/site/index.htm"
printf '%s\n' "$marker" >"$work/site/small.txt"
start_static_instance one "$work/site"

# "http-reuse always" lets any client's request go over any idle pooled
# connection to the instance, even the first request of a client connection:
# the setting under which a request left behind on a pooled connection
# reaches another client most surely.
start_single_balancer one 'http-reuse always'

# The hidden requests: a complete one, whose reply would wait on the pooled
# connection for the next request, and an unfinished one, whose last header
# line the next request on the connection would complete.
readonly planted=$'GET /small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n'
readonly planted_start=$'GET /small.txt HTTP/1.1\r\nX-Planted: '
# The start of the attacker's own request.
readonly cover=$'/index.htm HTTP/1.1\r\nHost: localhost\r\n'
printf -v chunked_planted '%x\r\n%s\r\n0\r\n\r\n' "${#planted}" "$planted"
declare -A attacks=(
  [get-length-body]="GET ${cover}Content-Length: ${#planted}"$'\r\n\r\n'"$planted"
  [get-length-start]="GET ${cover}Content-Length: ${#planted_start}"$'\r\n\r\n'"$planted_start"
  [head-length-start]="HEAD ${cover}Content-Length: ${#planted_start}"$'\r\n\r\n'"$planted_start"
  [chunked-body]="GET ${cover}Transfer-Encoding: chunked"$'\r\n\r\n'"$chunked_planted"
  [length-and-chunked]="GET ${cover}Content-Length: $((5 + ${#planted_start}))"$'\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'"$planted_start"
  [two-lengths]="GET ${cover}Content-Length: 0"$'\r\n'"Content-Length: ${#planted_start}"$'\r\n\r\n'"$planted_start"
)
attack_names=(get-length-body get-length-start head-length-start chunked-body length-and-chunked two-lengths)

# Sends one attack on a connection of its own and reads the first reply (its
# status line, header block and Content-Length bytes) before closing, so that
# the balancer puts its connection to the instance back in the pool. Prints
# the reply's status, or "none".
attack() {
  local LC_ALL=C fd line status=none length=0 rest
  exec {fd}<>"/dev/tcp/127.0.0.1/$balancer_port"
  printf '%s' "${attacks[$1]}" >&"$fd"
  if IFS= read -r -t "$request_seconds" -u "$fd" line; then
    status=${line#* }
    status=${status%% *}
    while IFS= read -r -t "$request_seconds" -u "$fd" line && [[ ${line%$'\r'} != '' ]]; do
      [[ ${line,,} =~ ^content-length:\ *([0-9]+) ]] && length=${BASH_REMATCH[1]}
    done
    [[ $1 == head-* ]] || ((length == 0)) || IFS= read -r -N "$length" -t "$request_seconds" -u "$fd" rest || true
  fi
  exec {fd}>&-
  printf '%s' "$status"
}

declare -A attack_replies=()
planted_visitors=0
wrong_visitors=0
visitors=0
for ((round = 1; round <= rounds; round++)); do
  for name in "${attack_names[@]}"; do
    status=$(attack "$name")
    [[ " ${attack_replies[$name]:-} " == *" $status "* ]] || attack_replies[$name]+=" $status"
    visitors=$((visitors + 1))
    status=$(curl -sS --max-time "$request_seconds" -o "$work/body" -w '%{http_code}' \
      -H "Cookie: visitor=$visitors" "$balancer/index.htm" 2>&1) || true
    if grep -qF "$marker" "$work/body" 2>/dev/null; then
      planted_visitors=$((planted_visitors + 1))
      note "visitor $visitors (after $name) got the planted file: status $status"
    elif [[ $status != 200 ]] || ! cmp -s "$work/body" "$work/site/index.htm"; then
      wrong_visitors=$((wrong_visitors + 1))
      note "visitor $visitors (after $name) did not get its page: status $status"
    fi
    rm -f "$work/body"
  done
done
for name in "${attack_names[@]}"; do
  note "attack $name answered with status${attack_replies[$name]}"
done
((planted_visitors == 0 && wrong_visitors == 0)) ||
  fail "of $visitors visitors, $planted_visitors got the planted file and $wrong_visitors another wrong reply"
note "all $visitors visitors got their own page"

instance_alive one || fail "the instance ended"
[[ ! -s ${instance_folder[one]}/stderr.log ]] || { show_instance one; fail "the instance reported errors"; }
stop_instance one
note "all passed in $(ms_since "$started") ms"
