#!/usr/bin/env bash
# `orvel-server --new-app` from start to a working database app, in C++ and in
# C (--c): the SDK of a built tree is installed into a temporary root (nothing
# is installed on the machine), a new app of each kind is made with the built
# program, configured and built against that SDK alone with find_package(Orvel)
# (warnings as errors), and put into a served app folder by `cmake --install`.
# Through HTTP each app then lists, adds and deletes items in the SQLite
# database, a text full of SQL and HTML metacharacters is stored and given back
# as text, and a rebuilt and reinstalled request plug-in answers the next
# request with its changed reply. The usage errors of the option and the
# install into the per-user folder are checked on the way.
#   new_app_test.sh SERVER_EXE BUILD_DIR
# The compilers are $CC and $CXX (cc and c++ when unset).
set -euo pipefail

server=$1
build=$2
work=$(mktemp -d)
server_pid=
# Seconds to wait for the server to answer after its start.
readonly start_seconds=15
# The C++ app and the C app, and their tables (the name made an identifier).
readonly app=shop-1 c_app=notes_c
declare -A table=([$app]=shop_1_items [$c_app]=notes_c_items)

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
status=0
"$server" --c >"$work/out.log" 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "--c without --new-app gave status $status"

echo "== the SDK, installed into a temporary root"
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "installing the build failed"; }
[[ -f $root/usr/include/orvel/plugin.h ]] || fail "the install holds no plugin.h"

echo "== a new app"
source=$work/src/$app
(cd "$work" && "$server" --new-app "$app" "$source") >"$work/new.log" 2>&1 ||
  { cat "$work/new.log"; fail "--new-app failed"; }
for file in CMakeLists.txt "${app}_page.cpp" "${app}_request.cpp" "static/$app.css" README.md; do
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

# The C app, with --c after the folder.
c_source=$work/src/$c_app
"$server" --new-app "$c_app" "$c_source" --c >"$work/new-c.log" 2>&1 || { cat "$work/new-c.log"; fail "--new-app --c failed"; }
for file in CMakeLists.txt "${c_app}_page.c" "${c_app}_request.c" "static/$c_app.css" README.md; do
  [[ -f $c_source/$file ]] || fail "--new-app --c wrote no $file"
done

echo "== built against the installed SDK and installed into the app folder"
apps=$work/apps
warnings="-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror"
# name source: configures, builds and installs the app into $apps.
build_and_install() {
  local name=$1 source=$2
  cmake -S "$source" -B "$work/build-$name" -DCMAKE_PREFIX_PATH="$root/usr" -DORVEL_APP_FOLDER="$apps" \
    -DCMAKE_C_COMPILER="${CC:-cc}" -DCMAKE_CXX_COMPILER="${CXX:-c++}" \
    -DCMAKE_C_FLAGS="$warnings" -DCMAKE_CXX_FLAGS="$warnings" --no-warn-unused-cli \
    >"$work/cmake-$name.log" 2>&1 || { cat "$work/cmake-$name.log"; fail "configuring $name failed"; }
  rebuild_and_install "$name"
}
rebuild_and_install() {
  local name=$1
  { cmake --build "$work/build-$name" && cmake --install "$work/build-$name"; } >>"$work/cmake-$name.log" 2>&1 ||
    { cat "$work/cmake-$name.log"; fail "building or installing $name failed"; }
}
build_and_install "$app" "$source"
build_and_install "$c_app" "$c_source"
# The header must come from the installed SDK, not from a source tree.
grep -rqF -- "-I$root/usr/include" "$work/build-$app/CMakeFiles" ||
  fail "the new app was not compiled against $root/usr/include"
for name in "$app" "$c_app"; do
  for file in "$name.qrl" "$name.dll" "$name.css"; do
    [[ -f $apps/$file ]] || fail "cmake --install put no $file into the app folder"
  done
done
leftovers=$(find "$apps" -name '.*')
[[ -z $leftovers ]] || fail "the install left temporary files: $leftovers"

# Without ORVEL_APP_FOLDER the app goes to the per-user folder, which the
# server makes: an install before it exists fails and says why.
cmake -S "$source" -B "$work/build-user" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null 2>&1 ||
  fail "configuring without ORVEL_APP_FOLDER failed"
cmake --build "$work/build-user" >/dev/null 2>&1 || fail "building without ORVEL_APP_FOLDER failed"
status=0
XDG_DATA_HOME=$work/data cmake --install "$work/build-user" >"$work/user.log" 2>&1 || status=$?
[[ $status -ne 0 ]] || fail "an install into a per-user folder that is not there succeeded"
grep -qF "start orvel-server once" "$work/user.log" || fail "the failed install did not say why: $(cat "$work/user.log")"
mkdir -p "$work/data/orvel-server/www"
XDG_DATA_HOME=$work/data cmake --install "$work/build-user" >"$work/user.log" 2>&1 ||
  { cat "$work/user.log"; fail "the install into the per-user folder failed"; }
[[ -f $work/data/orvel-server/www/$app.dll ]] || fail "no $app.dll in the per-user folder"

echo "== served"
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
# The server renders the app pages once it listens: wait for the pages.
for name in "$app" "$c_app"; do
  until curl -fsS -o /dev/null "$base/$name.html" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the server ended early"; }
    ((SECONDS < deadline)) || { cat "$work/server.log"; fail "no page $name.html on port $port"; }
    sleep 0.1
  done
done

# name members: the reply to the page's JSON request, encoded twice as its
# script encodes it.
ask() {
  curl -fsS "$base/$(uri_encode "$(uri_encode "{\"search\":\"?$1\",\"m\":1,$2}")")"
}
expect() {
  local name=$1 members=$2 expected=$3 reply
  reply=$(ask "$name" "$members")
  [[ $reply == "$expected" ]] || { cat "$work/server.log"; fail "$name answered $members with $reply, not $expected"; }
}

# The text stored from $hostile, as the reply gives it.
stored_text() {
  printf '%s' 'x'"'"'); DROP TABLE '"${table[$1]}"'; -- \" \u003cb\u003e\u0026\tend'
}

for name in "$app" "$c_app"; do
  echo "== $name: list, add, delete"
  page=$(curl -fsS "$base/$name.html")
  [[ $page == *"<h1>$name</h1>"* ]] || fail "the page has no heading: $page"
  # The u"..." page keeps its non-ASCII characters, and says when the
  # request plug-in does not answer.
  [[ $page == *"A new item — any text"* ]] || fail "the page lost its text: $page"
  [[ $page == *"search: '?$name', m: 1"* ]] || fail "the page's request names another app: $page"
  [[ $page == *"$name.dll gave no answer"* ]] || fail "the page shows no failure: $page"
  [[ $(curl -fsS "$base/$name.css") == *"#problem"* ]] || fail "$name.css is not served"

  expect "$name" '"action":"list"' '{"items":[]}'
  expect "$name" '"action":"add","text":"Zoë"' '{"items":[{"id":1,"text":"Zoë"}]}'
  # SQL and HTML metacharacters are stored as text; the reply holds no markup.
  # A tab stands raw in the request the server hands on, as in a text typed
  # into a page.
  hostile="x'); DROP TABLE ${table[$name]}; -- \\\" <b>&"$'\t'"end"
  stored=$(stored_text "$name")
  expect "$name" "\"action\":\"add\",\"text\":\"$hostile\"" \
    "{\"items\":[{\"id\":1,\"text\":\"Zoë\"},{\"id\":2,\"text\":\"$stored\"}]}"
  expect "$name" '"action":"delete","id":1' "{\"items\":[{\"id\":2,\"text\":\"$stored\"}]}"
  expect "$name" '"action":"add","text":"third"' \
    "{\"items\":[{\"id\":2,\"text\":\"$stored\"},{\"id\":3,\"text\":\"third\"}]}"
  reply=$(ask "$name" '"action":"fly"')
  [[ $reply == '{"error":"'*'"}' ]] || fail "$name answered an unknown action with $reply"
done

echo "== rebuilt with a changed reply"
sed -i 's/ORDER BY id/ORDER BY id DESC/' "$source/${app}_request.cpp" "$c_source/${c_app}_request.c"
rebuild_and_install "$app"
rebuild_and_install "$c_app"
for name in "$app" "$c_app"; do
  expect "$name" '"action":"list"' "{\"items\":[{\"id\":3,\"text\":\"third\"},{\"id\":2,\"text\":\"$(stored_text "$name")\"}]}"
done

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[[ $status -eq 0 ]] || { cat "$work/server.log"; fail "SIGTERM gave exit status $status"; }
echo "new_app_test: all passed"
