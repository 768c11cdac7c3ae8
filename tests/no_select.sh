#!/bin/sh
# The library waits with poll() only: select() cannot watch a descriptor at or above FD_SETSIZE
# (1024), which a program with many panels soon has. Checks the built library's undefined
# symbols (no select or pselect, none of the fortified FD_SET helpers, and poll among them, so
# that the list is read at all) and the sources of every platform for fd_set, FD_SETSIZE and a
# call of select outside comments.
#
#   no_select.sh LIBRARY SOURCE_DIR...
LC_ALL=C
export LC_ALL
library=$1
shift
fail() { echo "FAILED: $*"; exit 1; }
[ -f "$library" ] || fail "no library at $library"

undefined() { nm "$@" -u "$library" 2>/dev/null | awk 'NF { print $NF }' | sed 's/@.*//' | sort -u; }
symbols=$(undefined)
# A stripped shared library keeps its dynamic symbols only.
[ -n "$symbols" ] || symbols=$(undefined -D)
[ -n "$symbols" ] || fail "nm -u $library listed nothing"
printf '%s\n' "$symbols" | grep -Eq '^p?poll$' || fail "no poll among the undefined symbols of $library"
bad=$(printf '%s\n' "$symbols" | grep -E '^(__)?p?select(64)?$|^__fdelt_(chk|warn)$')
[ -z "$bad" ] || fail "$library calls: $(echo $bad)"

# Comments are left out: a header may well tell its callers about their own select() loops.
found=$(find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) -exec awk '
    { line = $0; sub(/\/\/.*/, "", line) }
    line ~ /^[[:space:]]*(\/\*|\*)/ { next }
    line ~ /(^|[^A-Za-z0-9_])(fd_set|FD_SETSIZE|FD_SET|FD_ISSET|p?select[[:space:]]*\()/ ||
      line ~ /sys\/select\.h/ { print FILENAME ":" FNR ": " $0 }' {} +)
[ -z "$found" ] || fail "select in the sources:
$found"
echo "no select: $(printf '%s\n' "$symbols" | wc -l) undefined symbols of ${library##*/}, sources of $*"
