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
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install into a prefix failed"; }
check_tree "$work/prefix" "\"$work/prefix/bin/brisvander\""
# Each tree holds a whole program with its speech libraries (about 150 MB):
# one at a time is on the disk.
rm -rf "$work/prefix"
# A package's staged /usr: the entry names the program on the path.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install with DESTDIR failed"; }
check_tree "$work/stage/usr" "brisvander" "$work/stage"
rm -rf "$work/stage"
# A shared machine's umask (002) leaves folders it makes group-writable: the
# install gives its own modes whatever the umask.
(umask 002 && cmake --install "$build" --prefix "$work/shared" >"$work/install.log" 2>&1) ||
  { cat "$work/install.log" >&2; fail "cmake --install under umask 002 failed"; }
check_tree "$work/shared" "\"$work/shared/bin/brisvander\""
rm -rf "$work/shared"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "the installed trees are complete"
