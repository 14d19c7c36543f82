#!/bin/sh
# libsapucum.so needs ICU by file name: without it reachable, loading it ends the
# process with "Could not open the ICU common library"; with the ICU folder on
# LD_LIBRARY_PATH, or ICU loaded first by path (the unsuffixed decnumber library
# among them), it loads.
#   icu_load_test.sh <icu_load_probe> <libsapucum.so> <folder of the ICU libraries>
probe=$1 sapucum=$2 icu=$3
failures=0
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# case <name> <expected status: 0 or nonzero> <text expected in stdout+stderr> <command ...>
case_() {
  name=$1 expected=$2 text=$3
  shift 3
  "$@" >"$out" 2>"$err"
  status=$?
  if [ "$expected" = 0 ] && [ "$status" -ne 0 ] || [ "$expected" != 0 ] && [ "$status" -eq 0 ]; then
    echo "FAIL $name: status $status"
    failures=$((failures + 1))
  elif ! cat "$out" "$err" | grep -qF "$text"; then
    echo "FAIL $name: no '$text' in the output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
  sed 's/^/       /' "$out" "$err"
}

case_ "without ICU reachable" nonzero "Could not open the ICU common library" \
  env -u LD_LIBRARY_PATH "$probe" "$sapucum"
case_ "ICU folder on LD_LIBRARY_PATH" 0 "loaded" \
  env LD_LIBRARY_PATH="$icu" "$probe" "$sapucum"
case_ "ICU loaded first by path" 0 "loaded" \
  env -u LD_LIBRARY_PATH "$probe" "$sapucum" "$icu/libicudata.so.50" "$icu/libicuuc.so.50" "$icu/libicudecnumber.so"
case_ "without the decnumber library" nonzero "Could not open the ICU decnumber library" \
  env -u LD_LIBRARY_PATH "$probe" "$sapucum" "$icu/libicudata.so.50" "$icu/libicuuc.so.50"
case_ "the common library needs the data library" nonzero "libicudata.so.50" \
  env -u LD_LIBRARY_PATH "$probe" "$sapucum" "$icu/libicuuc.so.50"
exit "$failures"
