#!/bin/sh
# panel_sim --link PATH over what an earlier run left at PATH: a symbolic link to nothing is
# replaced and the session runs; a regular file, a link to a file that exists and a directory
# make it stop with status 3 and "cannot link PATH: File exists", each left as it was.
#
#   link_left_behind.sh PANEL_SIM SCRIPT CONSOLE WORK_DIR -- HOST...
LC_ALL=C
export LC_ALL
sim=$1 script=$2 console=$3 work=$4
shift 5
fail() { echo "FAILED: $*"; [ -f "$work/out" ] && { echo "--- panel_sim said:"; cat "$work/out"; }; exit 1; }
rm -rf "$work" && mkdir -p "$work" || exit 1
link=$work/panel

# A link that a killed run left: it points at a pty that is gone.
ln -s "$work/gone/pts-7" "$link" || exit 1
"$sim" --strict -s "$script" --expect-console "$console" --link "$link" -- "$@" >"$work/out" 2>&1
status=$?
[ "$status" = 0 ] || fail "with a link to nothing at the path: status $status, expected 0"
grep -q "replacing $link, a link to nothing" "$work/out" || fail "no word of the replaced link"
[ ! -e "$link" ] && [ ! -L "$link" ] || fail "the link outlived the run"

# refused KIND: panel_sim refuses the path with status 3 and leaves it as it was.
refused() {
  kind=$1
  shift
  before=$(ls -ld --time-style=+%s.%N "$link"; cat "$link" 2>/dev/null; readlink "$link")
  "$sim" --strict -s "$script" --link "$link" -- "$@" >"$work/out" 2>&1
  status=$?
  [ "$status" = 3 ] || fail "with $kind at the path: status $status, expected 3"
  grep -q "panel_sim: cannot link $link: File exists" "$work/out" || fail "with $kind: no such message"
  after=$(ls -ld --time-style=+%s.%N "$link"; cat "$link" 2>/dev/null; readlink "$link")
  [ "$before" = "$after" ] || fail "$kind was changed: $before / $after"
}
printf 'mine\n' >"$link" && refused "a regular file" "$@" && rm -f "$link"
printf 'theirs\n' >"$work/target" && ln -s "$work/target" "$link" &&
  refused "a link to a file that exists" "$@" && rm -f "$link"
mkdir "$link" && refused "a directory" "$@" && rmdir "$link"
rm -rf "$work"
echo "link left behind: replaced when it points nowhere, refused as a file, a live link, a directory"
