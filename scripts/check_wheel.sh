#!/usr/bin/env bash
# Proves the packaging with the stand-in:
#   1. `pip wheel .` gives a wheel holding the package quillfen (its Python modules, the stub of
#      its native module and py.typed, every file of python/quillfen), the native module
#      quillfen/_native and quillfen.libs/libsapnwrfc.so beside the package, and nothing else,
#      with metadata; the native module finds the library through $ORIGIN/../quillfen.libs;
#   2. the wheel installs into a fresh virtual environment and the example runs against the
#      simulated system from another folder, with nothing of the source tree's build on any path
#      (its module is the one the whole Python suite ran against: only where it is found differs);
#   3. the sdist holds what a build needs and nothing of build/ or .venv/, and builds a wheel
#      with the same files.
# The wheel reuses the build folder of `make install` (DEV_BUILD: the pip options it builds with;
# without, pip's own build/<wheel tag>), so after it the wheel costs no compile. The wheel of the
# sdist is built as a user's `pip wheel` would; with ccache (the Makefile's) its compiles are hits.
# Usage: scripts/check_wheel.sh   (PY: default .venv/bin/python;
#        INSTALLED_TESTS: what of tests/python runs, default test_example.py; "." for all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
py=${PY:-.venv/bin/python}
work=$root/build/wheel-check
venv=$work/venv
jobs=${JOBS:-2}
unset LD_LIBRARY_PATH SAPNWRFC_HOME PYTHONPATH
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

fail() { echo "check_wheel: FAILED: $*" >&2; exit 1; }
step() { echo "check_wheel: $*"; }

rm -rf "$work/dist" "$work/sdist-dist" "$work/sdist-src"
mkdir -p "$work/dist" "$work/sdist-dist" "$work/sdist-src"

read -ra dev_build <<<"${DEV_BUILD:---no-build-isolation}"
step "pip wheel ${dev_build[*]} ."
"$py" -m pip wheel -q "${dev_build[@]}" --no-deps -w "$work/dist" .
wheel=$(ls "$work"/dist/quillfen-*.whl)

# The package's files in the tree, as the wheel holds them (quillfen/...).
mapfile -t package_files < <(git ls-files --cached --others --exclude-standard python/quillfen | sed 's|^python/||')
# Lists the wheel's files, fails on anything missing or unexpected, and checks its metadata.
check_wheel_contents() {
  "$py" - "$1" "${package_files[@]}" <<'EOF'
import re, sys, zipfile
from email.parser import Parser

wheel = zipfile.ZipFile(sys.argv[1])
names = sorted(wheel.namelist())
expected = [
    *(re.escape(name) for name in sys.argv[2:]),
    r"quillfen/_native\.cpython-310-x86_64-linux-gnu\.so",
    r"quillfen\.libs/libsapnwrfc\.so",
    r"quillfen-[^/]+\.dist-info/(METADATA|WHEEL|RECORD|entry_points\.txt|licenses/LICENSE)",
]
stray = [n for n in names if not any(re.fullmatch(p, n) for p in expected)]
missing = [p for p in expected if not any(re.fullmatch(p, n) for n in names)]
problems = [f"stray file {n}" for n in stray] + [f"no file matching {p}" for p in missing]
info = next(n for n in names if n.endswith(".dist-info/METADATA"))
meta = Parser().parsestr(wheel.read(info).decode())
for field, value in {
    "Name": "quillfen",
    "License-Expression": "MIT",
    "Author": "quillfen developers",
}.items():
    if meta.get(field) != value:
        problems.append(f"METADATA {field}: {meta.get(field)!r}, expected {value!r}")
if sorted(meta.get("Requires-Python", "").split(",")) != ["<3.11", ">=3.10"]:
    problems.append(f"METADATA Requires-Python: {meta.get('Requires-Python')!r}")
for field in ("Summary", "Description-Content-Type"):
    if not meta.get(field):
        problems.append(f"METADATA has no {field}")
if "Typing :: Typed" not in meta.get_all("Classifier", []):
    problems.append("METADATA: no classifier Typing :: Typed")
if "## Set up" not in (meta.get_payload() or ""):
    problems.append("METADATA: the long description is not README.md")
for p in problems:
    print(f"check_wheel: {sys.argv[1]}: {p}", file=sys.stderr)
print("\n".join(names))
sys.exit(1 if problems else 0)
EOF
}
check_wheel_contents "$wheel" >"$work/wheel-files.txt" || fail "$(basename "$wheel") contents"
step "$(basename "$wheel"): $(grep -v dist-info "$work/wheel-files.txt" | tr '\n' ' ')+ dist-info"

unpacked=$work/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked"
"$py" -m zipfile -e "$wheel" "$unpacked"
dynamic=$(readelf -d "$unpacked"/quillfen/_native.cpython-310-*.so)
grep -qF "Shared library: [libsapnwrfc.so]" <<<"$dynamic" || fail "the module does not need libsapnwrfc.so"
grep -E '\((RPATH|RUNPATH)\)' <<<"$dynamic" | grep -qF '[$ORIGIN/../quillfen.libs]' || fail "the module's RPATH is not \$ORIGIN/../quillfen.libs"
grep -qF "Library soname: [libsapnwrfc.so]" < <(readelf -d "$unpacked/quillfen.libs/libsapnwrfc.so") ||
  fail "quillfen.libs/libsapnwrfc.so has another soname"

step "installing the wheel into a fresh environment: $venv"
rm -rf "$venv"
# The project's pip installs into it (--python), so it needs none of its own.
"$py" -m venv --without-pip "$venv"
"$py" -m pip freeze --exclude quillfen >"$work/constraints.txt"
"$py" -m pip --python "$venv/bin/python" install -q -c "$work/constraints.txt" pytest hypothesis "$wheel"

run=$work/run
rm -rf "$run" && mkdir -p "$run"
cd "$run"
module=$("$venv/bin/python" -c 'import quillfen._native; print(quillfen._native.__file__)')
case $module in "$venv"/*) ;; *) fail "quillfen imported from $module, not from $venv" ;; esac
loaded=$("$venv/bin/python" -c '
import quillfen
print(*sorted({line.split()[-1] for line in open("/proc/self/maps") if "libsapnwrfc" in line}))')
[ "$loaded" = "$(dirname "$(dirname "$module")")/quillfen.libs/libsapnwrfc.so" ] || fail "loaded libsapnwrfc.so: $loaded"
step "importing quillfen loads $loaded"
tests=${INSTALLED_TESTS:-test_example.py}
step "tests/python/$tests against the installed wheel, from $run"
"$venv/bin/python" -m pytest -c "$root/pyproject.toml" --rootdir "$root" -p no:cacheprovider -q "$root/tests/python/$tests"
cd "$root"

step "sdist"
"$py" -m build --sdist --no-isolation -o "$work/sdist-dist" . >"$work/sdist.log" 2>&1 || { cat "$work/sdist.log" >&2; fail "building the sdist"; }
sdist=$(ls "$work"/sdist-dist/quillfen-*.tar.gz)
tar -tzf "$sdist" | sed 's|^[^/]*/||' | sort >"$work/sdist-files.txt"
for f in pyproject.toml CMakeLists.txt README.md LICENSE cmake/FindInstalledSdk.cmake src/binding/module.cpp \
  python/quillfen/__init__.py python/quillfen/_native.pyi python/quillfen/py.typed src/client/quillfen.h rfcsim/CMakeLists.txt rfcsim/include/sapnwrfc.h rfcsim/systems/default.json \
  rfcsim/cmake/embed_json.cmake; do
  grep -qxF "$f" "$work/sdist-files.txt" || fail "$(basename "$sdist") has no $f"
done
if grep -E '^(build|dist|\.venv|\.git)/|__pycache__|\.pytest_cache|\.hypothesis' "$work/sdist-files.txt"; then
  fail "$(basename "$sdist") holds the files above, which are not sources"
fi
step "$(basename "$sdist"): $(wc -l <"$work/sdist-files.txt") entries"

# In pip's own build folder of the unpacked sdist (build/<wheel tag>), where the sources are
# where they are from build/dev; and by the project's Python through a link beside the
# unpacked sources, where its environment is beside the tree: the compiler sees pybind11's
# headers at the same relative place as in build/dev, so every compile is the tree's, which
# ccache (CCACHE_BASEDIR) has.
tar -xzf "$sdist" -C "$work/sdist-src"
unpacked_src=$(ls -d "$work"/sdist-src/quillfen-*)
py_env=$(cd "$(dirname "$py")/.." && pwd)
rel_env=${py_env#"$root"/}
py_built=$py
if [ "$rel_env" != "$py_env" ] && [ "${rel_env#*/}" = "$rel_env" ]; then  # a folder of the tree's top
  ln -s "$py_env" "$unpacked_src/$rel_env"
  py_built=$unpacked_src/$rel_env/bin/$(basename "$py")
fi
"$py_built" -m pip wheel -q --no-build-isolation --no-deps -w "$work/sdist-dist" "$unpacked_src"
sdist_wheel=$(ls "$work"/sdist-dist/quillfen-*.whl)
check_wheel_contents "$sdist_wheel" >"$work/sdist-wheel-files.txt" || fail "$(basename "$sdist_wheel") built from the sdist"
cmp -s "$work/wheel-files.txt" "$work/sdist-wheel-files.txt" || fail "the sdist's wheel holds other files than pip wheel ."
step "the sdist builds a wheel with the same files"
