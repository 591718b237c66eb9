#!/usr/bin/env bash
# `orvel-server --new-app` from start to first answer: the SDK of a built
# tree is installed into a temporary root (nothing is installed on the
# machine), a new app is made with the built program, configured and built
# against that SDK alone with find_package(Orvel) (with warnings as errors),
# and its two plug-ins are served by the program from a temporary app folder:
# the page comes back with its non-ASCII text, and the first JSON request, as
# the page sends it, gets the greeting the request plug-in makes. The usage
# errors of the option are checked on the way.
#   new_app_test.sh SERVER_EXE BUILD_DIR
# The compiler is $CXX (c++ when unset).
set -euo pipefail

server=$1
build=$2
work=$(mktemp -d)
server_pid=
# Seconds to wait for the server to answer after its start.
readonly start_seconds=15
readonly app=shop-1

cleanup() {
  if [[ -n $server_pid ]]; then
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "new_app_test: $*" >&2
  exit 1
}

# encodeURIComponent: every byte but letters and digits as %XX (the other
# characters it leaves alone may be encoded too).
uri_encode() {
  local LC_ALL=C
  local text=$1 out='' c hex i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    if [[ $c == [A-Za-z0-9] ]]; then
      out+=$c
    else
      printf -v hex '%%%02X' "'$c"
      out+=$hex
    fi
  done
  printf '%s' "$out"
}

echo "== usage errors"
status=0
"$server" --new-app 'a/b' >"$work/out.log" 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "a name holding / gave status $status"
grep -q "usage: orvel-server" "$work/out.log" || fail "no usage text for a bad name: $(cat "$work/out.log")"
status=0
"$server" --new-app >"$work/out.log" 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "--new-app without a name gave status $status"

echo "== the SDK, installed into a temporary root"
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "installing the build failed"; }
[[ -f $root/usr/include/orvel/plugin.h ]] || fail "the install holds no plugin.h"

echo "== a new app"
source=$work/src/$app
(cd "$work" && "$server" --new-app "$app" "$source") >"$work/new.log" 2>&1 ||
  { cat "$work/new.log"; fail "--new-app failed"; }
for file in CMakeLists.txt "${app}_page.cpp" "${app}_request.cpp" README.md; do
  [[ -f $source/$file ]] || fail "--new-app wrote no $file"
done
grep -qF "made the app $app in $source" "$work/new.log" || fail "no line naming the app: $(cat "$work/new.log")"

# Without DIR the app goes to ./NAME.
mkdir "$work/here"
(cd "$work/here" && "$server" --new-app "$app") >"$work/here.log" 2>&1 ||
  { cat "$work/here.log"; fail "--new-app without DIR failed"; }
cmp -s "$work/here/$app/${app}_page.cpp" "$source/${app}_page.cpp" || fail "--new-app without DIR wrote no ./$app"

# A second run into the same folder is refused with one line and changes nothing.
cp "$source/${app}_request.cpp" "$work/request.before"
status=0
"$server" --new-app "$app" "$source" >"$work/again.log" 2>"$work/again.err" || status=$?
[[ $status -eq 1 ]] || fail "a second --new-app into $source gave status $status"
[[ $(wc -l <"$work/again.err") -eq 1 ]] || fail "the refusal is not one line: $(cat "$work/again.err")"
cmp -s "$source/${app}_request.cpp" "$work/request.before" || fail "the refused run changed a file"

echo "== built against the installed SDK"
cmake -S "$source" -B "$work/build" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_CXX_COMPILER="${CXX:-c++}" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configuring the new app failed"; }
cmake --build "$work/build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "building the new app failed"; }
# The header must come from the installed SDK, not from a source tree.
grep -rqF -- "-I$root/usr/include" "$work/build/CMakeFiles" ||
  fail "the new app was not compiled against $root/usr/include"

echo "== served"
apps=$work/apps
mkdir "$apps"
cp "$work/build/$app.qrl" "$work/build/$app.dll" "$apps/"
# Port 0: the system picks a free port, and the program names it in its
# first line ("... serving FOLDER on port N of ...").
printf '[Database]\nConnectionString=Driver=SQLite3;Database=%s\n' "$work/main.db" >"$apps/main.ini"

(cd "$work" && exec "$server" --headless --quiet --port 0 --app-folder "$apps") >"$work/server.log" 2>&1 &
server_pid=$!

deadline=$((SECONDS + start_seconds))
port=
until [[ -n $port ]]; do
  port=$(sed -n 's/.* serving .* on port \([0-9]*\) of .*$/\1/p' "$work/server.log" | head -n 1)
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the server ended early"; }
  ((SECONDS < deadline)) || { cat "$work/server.log"; fail "the server named no port"; }
  [[ -n $port ]] || sleep 0.1
done
base=http://127.0.0.1:$port
# The server renders the app pages once it listens: wait for the page.
until curl -fsS -o /dev/null "$base/$app.html" 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the server ended early"; }
  ((SECONDS < deadline)) || { cat "$work/server.log"; fail "no page on port $port"; }
  sleep 0.1
done

page=$(curl -fsS "$base/$app.html")
[[ $page == *"<h1>$app</h1>"* ]] || fail "the page has no heading: $page"
# The u"..." page keeps its non-ASCII characters.
[[ $page == *"Type a name — the request plug-in $app.dll"* ]] || fail "the page lost its text: $page"
[[ $page == *"search: '?$app', m: 1"* ]] || fail "the page's request names another app: $page"

# The page's first request, encoded twice as its script encodes it.
request="{\"search\":\"?$app\",\"m\":1,\"name\":\"Zoë <3\"}"
reply=$(curl -fsS "$base/$(uri_encode "$(uri_encode "$request")")")
expected="{\"greeting\":\"Hello, Zoë \\u003c3 — welcome to $app!\"}"
[[ $reply == "$expected" ]] || { cat "$work/server.log"; fail "the request answered: $reply"; }

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[[ $status -eq 0 ]] || { cat "$work/server.log"; fail "SIGTERM gave exit status $status"; }
echo "new_app_test: all passed"
