#!/usr/bin/env bash
# Proves the build against an installed SDK (SAPNWRFC_HOME), with the stand-in
# installed in the vendor's layout:
#   1. a missing or incomplete SAPNWRFC_HOME fails at configure time, saying what was looked for where,
#      and a build folder follows a change of SAPNWRFC_HOME;
#   2. quillfen builds against the folder into a fresh virtual environment, links libsapnwrfc.so
#      and libsapucum.so from there and finds them at run time through its RPATH; the SDK's
#      libsapucum.so loads ICU (libicuuc.so.50 and the unsuffixed libicudecnumber.so) by file name
#      when it starts, and fails without it, so the module needs every libicu*.so* of the folder
#      and loads them before it, with no LD_LIBRARY_PATH;
#   3. the package's Python modules, its stub and py.typed ship with it, and the example runs
#      against the simulated system from another
#      folder with no LD_LIBRARY_PATH (the module is built from the sources the whole Python suite
#      tests in the build of `make install`; here what differs is how it is built and found).
# Usage: scripts/check_installed_sdk.sh   (PY: the project's Python, default .venv/bin/python;
#        RFCSIM_BUILD: a configured build tree that has rfcsim, default its own;
#        INSTALLED_TESTS: what of tests/python runs, default test_example.py; "." for all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=${PY:-.venv/bin/python}
work=$root/build/sdk-home
sdk=$work/sdk
venv=$work/venv
rfcsim_build=${RFCSIM_BUILD:-$work/rfcsim}
jobs=${JOBS:-2}
unset LD_LIBRARY_PATH SAPNWRFC_HOME

fail() { echo "check_installed_sdk: FAILED: $*" >&2; exit 1; }
step() { echo "check_installed_sdk: $*"; }

step "installing the stand-in as an SDK folder: $sdk"
if [ ! -f "$rfcsim_build/CMakeCache.txt" ]; then
  cmake -S rfcsim -B "$rfcsim_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$rfcsim_build" --target sapnwrfc sapucum -j "$jobs" >/dev/null
rm -rf "$sdk"
cmake --install "$rfcsim_build" --component sdk --prefix "$sdk" >/dev/null
for f in include/sapnwrfc.h lib/libsapnwrfc.so lib/libsapucum.so lib/libicuuc.so.50 lib/libicudata.so.50 \
  lib/libicui18n.so.50 lib/libicudecnumber.so; do
  [ -f "$sdk/$f" ] || fail "the SDK folder has no $f"
done

# A configure that must fail; $2 is the text its error must contain.
expect_configure_error() {
  local home=$1 expected=$2 dir log
  dir=$(mktemp -d "$work/configure.XXXXXX")
  log=$dir/log
  if SAPNWRFC_HOME=$home cmake -S "$root" -B "$dir/build" -G Ninja -DQUILLFEN_BUILD_MODULE=OFF >"$log" 2>&1; then
    fail "configure with SAPNWRFC_HOME=$home succeeded"
  fi
  # CMake wraps long messages: compare with the lines joined.
  tr -s ' \n' '  ' <"$log" | grep -qF -- "$expected" || { cat "$log" >&2; fail "configure with SAPNWRFC_HOME=$home: no '$expected'"; }
  step "SAPNWRFC_HOME=$home fails at configure: ...$expected"
  rm -rf "$dir"
}
partial=$work/partial
rm -rf "$partial" && mkdir -p "$partial/lib"
expect_configure_error "$work/no-such-folder" "looked for $work/no-such-folder/include/sapnwrfc.h"
cp -r "$sdk/include" "$partial/"
expect_configure_error "$partial" "no libsapnwrfc.so; looked in $partial/lib"
cp "$sdk/lib/libsapnwrfc.so" "$partial/lib/"
expect_configure_error "$partial" "no libsapucum.so; looked in $partial/lib"
rm -rf "$partial"

# One build folder follows the SDK chosen at each configure: stand-in, SDK folder, another SDK
# folder, stand-in again (pip reuses its build folder and passes SAPNWRFC_HOME, empty when unset).
switch=$work/switch
other=$work/sdk-moved
rm -rf "$switch" "$other" && cp -r "$sdk" "$other"
configure_switch() {
  cmake -S "$root" -B "$switch" -G Ninja -DPython_EXECUTABLE="$(readlink -f "$py")" \
    -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" "$@" >"$switch.log" 2>&1 || { cat "$switch.log" >&2; fail "configure $*"; }
}
expect_sdk() {
  grep -qF "quillfen: SDK = $1" "$switch.log" || { cat "$switch.log" >&2; fail "configure did not choose: $1"; }
  if [ -n "${2:-}" ]; then
    grep -qF "$2/lib/libsapnwrfc.so" "$switch/build.ninja" || fail "the module does not link $2/lib/libsapnwrfc.so"
  fi
}
configure_switch
expect_sdk "rfcsim stand-in"
SAPNWRFC_HOME=$sdk configure_switch
expect_sdk "SAP NetWeaver RFC SDK at $sdk" "$sdk"
SAPNWRFC_HOME=$other configure_switch
expect_sdk "SAP NetWeaver RFC SDK at $other" "$other"
! grep -qF "$sdk/lib/" "$switch/build.ninja" || fail "after a change of SAPNWRFC_HOME the build still links $sdk/lib"
configure_switch -DSAPNWRFC_HOME=
expect_sdk "rfcsim stand-in"
step "one build folder follows SAPNWRFC_HOME: stand-in, $sdk, $other, stand-in"
rm -rf "$switch" "$switch.log" "$other"

step "building quillfen with SAPNWRFC_HOME=$sdk into a fresh environment: $venv"
rm -rf "$venv"
# The project's pip installs into it (--python), so it needs none of its own.
"$py" -m venv --without-pip "$venv"
# The test tools and build tools at the project's versions.
"$py" -m pip freeze --exclude quillfen >"$work/constraints.txt"
"$py" -m pip --python "$venv/bin/python" install -q -c "$work/constraints.txt" pytest hypothesis scikit-build-core pybind11
# Unoptimised (the build type None: no -O): what is checked here is where the module finds the
# SDK (its link lines, RUNPATH, the ICU libraries), which optimisation does not change; the
# optimised module is the one the whole suite ran against.
SAPNWRFC_HOME=$sdk CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m pip --python "$venv/bin/python" install -q \
  --no-build-isolation --config-settings=build-dir="$work/build" --config-settings=cmake.build-type=None "$root"

module=$("$venv/bin/python" -c 'import quillfen._native; print(quillfen._native.__file__)')
case $module in "$venv"/*) ;; *) fail "quillfen imported from $module, not from $venv" ;; esac
package=$(dirname "$module")
for f in $(git ls-files --cached --others --exclude-standard python/quillfen); do
  cmp -s "$f" "$package/${f#python/quillfen/}" || fail "the installed package has no $f as it is in the tree"
done
[ ! -e "$(dirname "$package")/quillfen.libs" ] || fail "a build against SAPNWRFC_HOME installed the stand-in beside the package"

dynamic=$(readelf -d "$module")
for lib in libsapnwrfc.so libsapucum.so libicuuc.so.50 libicudata.so.50 libicui18n.so.50 libicudecnumber.so; do
  grep -qF "Shared library: [$lib]" <<<"$dynamic" || fail "$module does not need $lib"
done
grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic" | grep -qF "[$sdk/lib]" || fail "$module has no RPATH $sdk/lib"
step "$(basename "$module") needs libsapnwrfc.so, libsapucum.so and the ICU libraries; $(grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic" | sed 's/.*(\(R[A-Z]*PATH\)).*\[\(.*\)\]/\1 \2/')"

run=$work/run
rm -rf "$run" && mkdir -p "$run"
# Without the module, libsapucum.so finds no ICU by its name, as with the vendor's SDK.
if without=$(cd "$run" && "$venv/bin/python" -c "import ctypes; ctypes.CDLL('$sdk/lib/libsapucum.so')" 2>&1); then
  fail "libsapucum.so loaded without ICU: the stand-in does not load ICU by name"
fi
grep -qF "Could not open the ICU common library" <<<"$without" || fail "libsapucum.so without ICU said: $without"
step "libsapucum.so alone fails as the SDK's does: Could not open the ICU common library"
loaded=$(cd "$run" && "$venv/bin/python" -c '
import quillfen
print(*sorted({line.split()[-1] for line in open("/proc/self/maps") if "libsap" in line or "libicu" in line}))')
expected="$sdk/lib/libicudata.so.50 $sdk/lib/libicudecnumber.so $sdk/lib/libicui18n.so.50 $sdk/lib/libicuuc.so.50"
expected="$expected $sdk/lib/libsapnwrfc.so"
expected="$expected $sdk/lib/libsapucum.so"
[ "$loaded" = "$expected" ] || fail "loaded SDK libraries: $loaded"
step "importing quillfen loads $loaded"

tests=${INSTALLED_TESTS:-test_example.py}
step "tests/python/$tests against the SDK build, from $run"
cd "$run"
"$venv/bin/python" -m pytest -c "$root/pyproject.toml" --rootdir "$root" -p no:cacheprovider -q "$root/tests/python/$tests"
