#!/bin/sh
# Checks a demo's port list: status 0, nothing on standard error, and on standard output one
# port a line ("NAME" or "NAME  ABOUT", NAME without spaces, no control bytes) or the one line
# "no serial ports found". With REQUIRED other than "-", some line must match that pattern.
#
#   list_check.sh REQUIRED COMMAND [ARGS...]
LC_ALL=C
export LC_ALL
required=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?
fail() { echo "FAILED: $*"; echo "--- stdout:"; cat "$out"; echo "--- stderr:"; cat "$err"; exit 1; }
[ "$status" = 0 ] || fail "exit status $status, expected 0"
[ ! -s "$err" ] || fail "standard error is not empty"
[ -s "$out" ] || fail "standard output is empty"
# A Windows program ends its lines with CR LF.
lines=$(sed 's/\r$//' "$out")
if [ "$lines" != "no serial ports found" ]; then
    bad=$(printf '%s\n' "$lines" | grep -Ev '^[!-~]+(  [^[:cntrl:]]+)?$')
    [ -z "$bad" ] || fail "lines not of the form NAME[  ABOUT]: $bad"
fi
if [ "$required" != "-" ]; then
    printf '%s\n' "$lines" | grep -Eq "$required" || fail "no line matches $required"
fi
echo "port list ok: $(printf '%s\n' "$lines" | wc -l) line(s)"
