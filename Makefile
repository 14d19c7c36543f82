# make demo   - build, install into .venv and run the example against the simulated SAP system
# make test   - build, run the C++ tests (ctest) and the Python tests (pytest), the C++ tests of a
#               build whose SAP_UC is an unsigned short (ushort-test), the packaging checks
#               (package-test), the stub and mypy checks (typecheck) and the linters (lint)
#               and both test suites again under AddressSanitizer + UBSan (sanitize)
# make slow   - the Python tests with the long soak and the big fuzz budgets (pytest --slow)
# make bench  - every benchmark at its default sizes (a few minutes; benchmarks/README.md)
# make bench-1m - the large-result benchmark at 100k and 1M rows, the read_table one at 1M rows
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   ?= 2
DEVDIR := build/dev
export PATH := $(abspath $(VENV))/bin:$(PATH)

.PHONY: demo test bench bench-1m bootstrap install cpp-test ushort-test py-test package-test typecheck lint sanitize slow clean

bootstrap:
	@scripts/bootstrap.sh

install: bootstrap
	$(PY) -m pip install -q --no-build-isolation .

demo: install
	$(PY) examples/quickstart.py

$(DEVDIR)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(DEVDIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

cpp-test: bootstrap $(DEVDIR)/CMakeCache.txt
	cmake --build $(DEVDIR) -j $(JOBS)
	ctest --test-dir $(DEVDIR) --output-on-failure -j $(JOBS)

# Older SDK releases make SAP_UC an unsigned short: the module and its tests built that way.
USHORTDIR := build/ushort
ushort-test: bootstrap
	@test -f $(USHORTDIR)/CMakeCache.txt || cmake -S . -B $(USHORTDIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DQUILLFEN_BUILD_TESTS=ON -DRFCSIM_SAP_UC_UNSIGNED_SHORT=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	cmake --build $(USHORTDIR) -j $(JOBS)
	ctest --test-dir $(USHORTDIR) --output-on-failure -j $(JOBS)

py-test: install
	cd tests/python && ../../$(PY) -m pytest -c ../../pyproject.toml --rootdir ../.. .

# Against an SDK folder (SAPNWRFC_HOME) into a fresh environment; the wheel and the sdist.
package-test: install
	PY=$(PY) JOBS=$(JOBS) scripts/check_installed_sdk.sh
	PY=$(PY) JOBS=$(JOBS) scripts/check_wheel.sh

# The shipped stubs against the installed module; the examples and benchmarks against the stubs.
typecheck: install
	$(PY) scripts/check_stubs.py
	$(PY) -m mypy examples benchmarks scripts/check_stubs.py rfcsim/python
	$(PY) -m mypy --strict scripts/stub_usage.py

CXX_FILES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h')
lint: bootstrap
	$(PY) -m ruff check .
	$(PY) -m ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_FILES)

# The module, the stand-in and the C++ tests built with ASan + UBSan (build/asan).
sanitize: bootstrap
	JOBS=$(JOBS) scripts/sanitize.sh

slow: install
	cd tests/python && ../../$(PY) -m pytest -c ../../pyproject.toml --rootdir ../.. --slow .

test: cpp-test py-test ushort-test package-test typecheck lint sanitize

bench: install
	$(PY) benchmarks/bench_large_results.py
	$(PY) benchmarks/bench_threads.py
	$(PY) benchmarks/bench_read_table.py
	$(PY) benchmarks/bench_parallel.py

bench-1m: install
	$(PY) benchmarks/bench_large_results.py --rows 100000,1000000
	$(PY) benchmarks/bench_read_table.py --rows 1000000

clean:
	rm -rf build
