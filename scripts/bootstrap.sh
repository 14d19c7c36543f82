#!/usr/bin/env bash
# Installs what the build and the tests need and is missing: Debian packages
# (when run as root), and a project virtual environment on CPython 3.10 with
# the Python packages. Safe to run again; does nothing that is already done.
# With "tools", of the Python packages only those the builds need (cmake, ninja,
# scikit-build-core, pybind11), so that a build can start while the rest installs.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and its sanitizer runtime: the sanitizer build (scripts/sanitize.sh).
debs=(g++ make nlohmann-json3-dev libgtest-dev ccache clang libclang-rt-14-dev)
# A Java runtime for PySpark (the tests of quillfen.spark start a local Spark session): Debian's
# headless JRE 17, which PySpark 4 supports, when there is no java of 17 or later.
java_release() { java -version 2>&1 | sed -n 's/.*version "\([0-9]*\).*/\1/p' | head -n 1; }
if ! command -v java >/dev/null 2>&1 || [ "$(java_release)" -lt 17 ] 2>/dev/null; then
  debs+=(openjdk-17-jre-headless)
fi
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    echo "bootstrap: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "bootstrap: missing Debian packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
fi

find_python() {
  if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
  local roots=("${PYENV_ROOT:-}" "$HOME/.pyenv")
  command -v pyenv >/dev/null 2>&1 && roots=("$(pyenv root)" "${roots[@]}")
  for root in "${roots[@]}"; do
    [ -n "$root" ] || continue
    for p in "$root"/versions/3.10.*/bin/python3.10; do
      [ -x "$p" ] && { echo "$p"; return; }
    done
  done
  command -v python3.10 || true
}

venv=.venv
if [ ! -x "$venv/bin/python" ]; then
  py=$(find_python)
  if [ -z "$py" ]; then
    echo "bootstrap: no CPython 3.10 found; set PYTHON=/path/to/python3.10" >&2
    exit 1
  fi
  echo "bootstrap: creating $venv with $py"
  "$py" -m venv "$venv"
fi
if ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 10)'; then
  echo "bootstrap: $venv is not CPython 3.10; remove it and set PYTHON" >&2
  exit 1
fi
stamp="$venv/.requirements-dev.txt"
cmp -s requirements-dev.txt "$stamp" && exit 0
if [ "${1:-}" = tools ]; then
  "$venv/bin/python" -c 'import cmake, ninja, pybind11, scikit_build_core' 2>/dev/null && exit 0
  mapfile -t tools < <(grep -E '^(cmake|ninja|scikit-build-core|pybind11)([<>=!~ ]|$)' requirements-dev.txt)
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q "${tools[@]}"
  exit 0
fi
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q -r requirements-dev.txt
cp requirements-dev.txt "$stamp"
