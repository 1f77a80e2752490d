#!/usr/bin/env bash
# A Result or Status that nobody reads fails the build; the same file without the drop builds
# (so a failure is the drop's, not the command line's).
# usage: compile_fail_test.sh CXX SOURCE_DIR WORK_DIR
set -u
cxx=$1 src=$2 work=$3
mkdir -p "$work"
file="$src/tests/compile/dropped_result.cpp"
flags=(-std=c++23 -Wall -Wextra -Werror -I"$src/src")
fail=0
if ! "$cxx" "${flags[@]}" -fsyntax-only "$file" 2>"$work/kept.log"; then
  echo "FAIL: the file that reads every result does not build:"; cat "$work/kept.log"; fail=1
fi
for drop in DROP_RESULT DROP_STATUS DROP_IN_TEMPLATE; do
  if "$cxx" "${flags[@]}" -D"$drop" -fsyntax-only "$file" 2>"$work/$drop.log"; then
    echo "FAIL: $drop builds"; fail=1
  elif ! grep -qE "nodiscard|unused-result|ignoring return value" "$work/$drop.log"; then
    echo "FAIL: $drop fails for another reason:"; cat "$work/$drop.log"; fail=1
  fi
done
[ $fail = 0 ] && echo "a dropped Result or Status fails the build"
exit $fail
