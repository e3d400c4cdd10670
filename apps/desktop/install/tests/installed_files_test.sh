#!/usr/bin/env bash
# Installs the build into temporary prefixes and checks what a desktop finds
# there: the program on the path leading to the folder that holds its helper
# and its resources, a desktop entry and metainfo that Debian's validators
# accept, and the icon at every size panels and menus ask for.
set -euo pipefail
build="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/bv-install.XXXXXX")"
# cmake --install writes the build's install_manifest.txt: the build's own is
# put back, so no list of this test's deleted paths is left behind.
manifest="$build/install_manifest.txt"
if [ -f "$manifest" ]; then cp -p "$manifest" "$work/manifest.kept"; fi
restore_manifest() {
  if [ -f "$work/manifest.kept" ]; then mv -f "$work/manifest.kept" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore_manifest EXIT
# A run stopped by a signal cleans up too (bash runs no EXIT trap on one it
# does not trap), and first stops the install under way, which would go on
# writing into the folder.
child=
run() {
  "$@" &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=
  return "$status"
}
stopped() {
  if [ -n "$child" ]; then kill "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; fi
  exit "$1"
}
trap 'stopped 143' TERM
trap 'stopped 130' INT
trap 'stopped 129' HUP
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

check_tree() {  # <root of the installed tree> <what Exec must be> [<DESTDIR>]
  local root="$1" exec_want="$2" destdir="${3:-}"
  local program="$root/lib/brisvander/brisvander"
  [ -L "$root/bin/brisvander" ] || fail "$root/bin/brisvander is not a link"
  [ "$(readlink -f "$root/bin/brisvander")" = "$(readlink -f "$program")" ] ||
    fail "$root/bin/brisvander does not lead to $program"
  for f in brisvander brisvander-extract; do
    [ -x "$root/lib/brisvander/$f" ] || fail "$f is not installed as a program in lib/brisvander"
  done
  for f in onnxruntime/libonnxruntime.so sherpa-onnx/libsherpa-onnx-c-api.so sherpa-onnx/libonnxruntime.so; do
    [ -f "$root/lib/brisvander/resources/$f" ] || fail "resources/$f is missing"
  done
  # The program loads these only from files and folders others cannot change,
  # and no installed file or folder may be changed by another user.
  local writable
  writable="$(find "$root/bin" "$root/lib/brisvander" "$root/share" ! -type l -perm /022 -print)"
  [ -z "$writable" ] || fail "group or others may change: $writable"

  local entry="$root/share/applications/app.brisvander.desktop"
  # What the install made is listed (without the DESTDIR), so it can be found
  # and removed again.
  for f in "$root/bin/brisvander" "$entry" "$program"; do
    grep -qxF "${f#"$destdir"}" "$manifest" || fail "install_manifest.txt does not list ${f#"$destdir"}"
  done
  if [ -f "$entry" ]; then
    desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
    grep -qx "Exec=$exec_want" "$entry" || fail "$entry: Exec is not '$exec_want': $(grep '^Exec=' "$entry")"
    grep -qx 'StartupNotify=true' "$entry" || fail "$entry has no StartupNotify=true"
    grep -qx 'Icon=brisvander' "$entry" || fail "$entry does not name the icon brisvander"
    grep -q '^Categories=.\+;$' "$entry" || fail "$entry has no categories"
  else
    fail "no desktop entry at $entry"
  fi
  local metainfo="$root/share/metainfo/app.brisvander.desktop.metainfo.xml"
  if [ -f "$metainfo" ]; then
    appstreamcli validate --no-net --no-color "$metainfo" || fail "appstreamcli refused $metainfo"
  else
    fail "no metainfo at $metainfo"
  fi

  local icons="$root/share/icons/hicolor"
  for size in 16 22 24 32 48 64 128 256; do
    local png="$icons/${size}x${size}/apps/brisvander.png"
    if [ -f "$png" ]; then
      # The PNG's own width and height (its IHDR chunk) are the folder's size.
      local got
      got="$(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}')"
      [ "$got" = "${size}x${size}" ] || fail "$png is $got"
    else
      fail "no ${size} px icon"
    fi
  done
  for svg in scalable/apps/brisvander.svg symbolic/apps/brisvander-symbolic.svg; do
    [ -f "$icons/$svg" ] || fail "no $svg"
  done
}

# A prefix of the user's own: the entry names the program by its path there.
run cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install into a prefix failed"; }
check_tree "$work/prefix" "\"$work/prefix/bin/brisvander\""
# Each tree holds a whole program with its speech libraries (about 150 MB):
# one at a time is on the disk.
rm -rf "$work/prefix"
# A package's staged /usr: the entry names the program on the path.
DESTDIR="$work/stage" run cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install with DESTDIR failed"; }
check_tree "$work/stage/usr" "brisvander" "$work/stage"
rm -rf "$work/stage"
# A shared machine's umask (002) leaves folders it makes group-writable: the
# install gives its own modes whatever the umask.
umask_before="$(umask)"
umask 002
run cmake --install "$build" --prefix "$work/shared" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install under umask 002 failed"; }
umask "$umask_before"
check_tree "$work/shared" "\"$work/shared/bin/brisvander\""
rm -rf "$work/shared"

# A run of this test stopped by TERM while it installs leaves no tree and the
# build's install_manifest.txt as it found it. Its cmake installs, then waits
# as a slow install would, until it is stopped.
if [ -z "${BV_INSTALL_TEST_INNER:-}" ]; then
  mkdir "$work/stopped" "$work/slow-bin"
  cat >"$work/slow-bin/cmake" <<EOF_CMAKE
#!/usr/bin/env bash
"$(command -v cmake)" "\$@" || exit
echo \$\$ >"$work/installed"
exec sleep 300
EOF_CMAKE
  chmod +x "$work/slow-bin/cmake"
  manifest_before="$(cat "$manifest" 2>/dev/null || echo none)"
  BV_INSTALL_TEST_INNER=1 TMPDIR="$work/stopped" PATH="$work/slow-bin:$PATH" "$0" "$build" >"$work/stopped.log" 2>&1 &
  inner=$!
  deadline=$((SECONDS + 120))
  until [ -s "$work/installed" ] || [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$inner" 2>/dev/null; do
    sleep 0.1
  done
  if [ -s "$work/installed" ]; then
    kill -TERM "$inner" 2>/dev/null || true
    deadline=$((SECONDS + 120))
    while kill -0 "$inner" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -0 "$inner" 2>/dev/null && fail "a run stopped by TERM did not end"
    # A waiting install the run did not stop is this test's to end.
    waiting="$(cat "$work/installed")"
    if [ "$(cat "/proc/$waiting/comm" 2>/dev/null)" = sleep ]; then
      kill -KILL "$waiting" 2>/dev/null || true
      fail "a run stopped by TERM left its install running"
    fi
    kill -KILL "$inner" 2>/dev/null || true
    wait "$inner" || true
    left="$(find "$work/stopped" -mindepth 1 -maxdepth 1 -print)"
    [ -z "$left" ] || fail "a run stopped by TERM left $left"
    [ "$(cat "$manifest" 2>/dev/null || echo none)" = "$manifest_before" ] ||
      fail "a run stopped by TERM changed the build's install_manifest.txt"
  else
    cat "$work/stopped.log" >&2
    kill -KILL "$inner" 2>/dev/null || true
    wait "$inner" || true
    fail "the run to be stopped never installed"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "the installed trees are complete"
