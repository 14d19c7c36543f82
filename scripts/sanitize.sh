#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run: builds the module, the
# stand-in SDK and the C++ tests instrumented (QUILLFEN_SANITIZE) in
# build/asan, runs the C++ tests with leak checking, then the Python tests
# with the instrumented module loaded into the ordinary CPython.
# The build makes SAP_UC an unsigned short, as older SDK releases do (the other
# builds have char16_t): code that takes one for the other fails to build here,
# and both suites run against that form of the type as well.
# Any sanitizer report fails the run. Extra arguments go to pytest.
# SANITIZE_STEP: build (only the build: it needs only the build tools), test (only
# the runs), or all (the default).
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PY:-.venv/bin/python}
case "$PY" in /*) ;; *) PY="$PWD/$PY" ;; esac  # not resolved: a venv's python is a symlink
BUILD=${SANITIZE_BUILD_DIR:-build/asan}
JOBS=${JOBS:-2}
STEP=${SANITIZE_STEP:-all}

if [ "$STEP" != test ]; then
  # clang (SANITIZE_CXX names another compiler), where the other builds use the system's
  # g++: its sanitizers check more (UBSan's enum and function checks), its warnings are a
  # second compiler's, and it compiles the instrumented code in half the time.
  compilers=()
  [ -f "$BUILD/CMakeCache.txt" ] ||
    compilers=(-DCMAKE_C_COMPILER="${SANITIZE_CC:-clang}" -DCMAKE_CXX_COMPILER="${SANITIZE_CXX:-clang++}")
  # Line tables (-g1) are all that the sanitizers' stack traces need.
  cmake -S . -B "$BUILD" -G Ninja "${compilers[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DQUILLFEN_SANITIZE=ON -DQUILLFEN_BUILD_TESTS=ON -DRFCSIM_SAP_UC_UNSIGNED_SHORT=ON \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
  cmake --build "$BUILD" -j "$JOBS"
fi
[ "$STEP" != build ] || exit 0

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"

# CPython is not built with the sanitizer, so its runtime must come first.
# libstdc++ is preloaded with it: ASan looks up the real __cxa_throw when it
# starts, and CPython does not load libstdc++ itself, so without it the
# module's first C++ exception stops the process in ASan's interceptor.
# Leak checking is off here: CPython does not free everything at exit.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
# The runtime is the one the module needs (gcc's libasan, or clang's shared runtime).
module=$(ls "$BUILD"/_native.cpython-*.so)
runtime=$(ldd "$module" | awk '/libasan\.so|libclang_rt\.asan/ { print $3; exit }')
[ -f "$runtime" ] || { echo "sanitize: $module needs no sanitizer runtime that the loader finds" >&2; exit 1; }
export LD_PRELOAD="$runtime $("$cxx" -print-file-name=libstdc++.so.6)"
export ASAN_OPTIONS=detect_leaks=0
# The package as installed, in the build folder: its Python modules and the instrumented
# native module, each linked from where it is.
package=$PWD/$BUILD/python/quillfen
rm -rf "$package" && mkdir -p "$package"
ln -s "$PWD"/python/quillfen/* "$PWD/$BUILD"/_native.cpython-*.so "$package/"
export PYTHONPATH="$PWD/$BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
loaded=$("$PY" -c 'import quillfen._native; print(quillfen._native.__file__)')
case "$loaded" in
  "$package"/*) ;;
  *) echo "sanitize: the instrumented module was not the one imported: $loaded" >&2; exit 1 ;;
esac
cd tests/python
# Not the Spark and Ray tests: the preload would reach Spark's JVM and Ray's own servers, which
# are not built for it. What they use of the module (read_table of a part, in the workers) runs
# here through the other tests; the engines' tests run in py-test.
engines=(--ignore=test_spark.py --ignore=test_ray.py)
"$PY" -m pytest -c ../../pyproject.toml --rootdir ../.. -p no:cacheprovider -q -n "${PYTEST_WORKERS:-3}" --dist loadfile \
  "${engines[@]}" "$@" .
