# make demo   - build, install into .venv and run the example and the command line against the simulated SAP system
# make test   - every test and check; README.md (Development) says what each stage catches:
#               the C++ tests (cpp-test), the Python tests (py-test), the packaging
#               (package-test), the stubs and mypy (typecheck), the linters (lint) and both
#               suites under AddressSanitizer + UBSan in a build with SAP_UC = unsigned short
#               (sanitize)
# make slow   - the Python tests with the long soak and the big fuzz budgets (pytest --slow)
# make bench  - every benchmark at its default sizes (a few minutes; benchmarks/README.md)
# make bench-1m - the large-result benchmarks at 100k and 1M rows, the read_table one and the
#               Spark/Ray one at 1M rows
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   ?= 2
# pytest's worker processes (pytest-xdist). Most of the suite's time is waiting, not work (a
# server's listen of a second, timeouts, slow calls of the simulated system), so more workers
# than cores still shorten it. Each file's tests run in one worker, in their order, as they
# do in one process (--dist loadfile): the simulated system is one per process, and some
# tests count its live handles.
PYTEST_WORKERS ?= 3
DEVDIR := build/dev
export PATH := $(abspath $(VENV))/bin:$(PATH)

# Every build compiles through ccache (scripts/bootstrap.sh installs it), so that a build that
# repeats compiles (the wheel built from the sdist, the next `make test`) takes them from the
# cache: this tree's build/ccache unless CCACHE_DIR names another. Paths inside the tree are
# hashed relative to the build folder, so that the unpacked sdist hits the tree's entries; the
# precompiled gtest header is hashed by its content, not its time stamps.
export CMAKE_C_COMPILER_LAUNCHER ?= ccache
export CMAKE_CXX_COMPILER_LAUNCHER ?= ccache
export CCACHE_DIR ?= $(abspath build/ccache)
export CCACHE_BASEDIR ?= $(abspath .)
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: demo test bench bench-1m bootstrap bootstrap-tools dev-wheel install cpp-test py-test package-test typecheck lint sanitize-build sanitize slow clean

# bootstrap-tools: only what the builds need, so that make test starts building while the
# rest of the Python packages installs.
bootstrap: bootstrap-tools
	@scripts/bootstrap.sh
bootstrap-tools:
	@scripts/bootstrap.sh tools

# The one Release build (build/dev) of the module, the stand-in and the C++ tests: `make install`
# builds and installs the module from it, cpp-test builds and runs the tests in it, and
# package-test packs its module into the wheel.
# The stand-in's own unit tests are not among them: the module's tests run against the
# stand-in here, and the sanitizer build runs the stand-in's.
DEV_BUILD := --no-build-isolation --config-settings=build-dir=$(DEVDIR) \
  --config-settings=cmake.define.QUILLFEN_BUILD_TESTS=ON \
  --config-settings=cmake.define.QUILLFEN_BUILD_RFCSIM_TESTS=OFF \
  --config-settings=cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON
# The module's wheel is built first: pip then only reads the environment (the build tools),
# so the build runs while bootstrap installs the rest of the packages.
DEV_WHEEL := build/dev-wheel
dev-wheel: bootstrap-tools
	rm -rf $(DEV_WHEEL)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel -q --no-deps $(DEV_BUILD) \
	  --config-settings=build.targets=quillfen -w $(DEV_WHEEL) .
install: dev-wheel bootstrap
	$(PY) -m pip install -q --no-deps --force-reinstall $(DEV_WHEEL)/quillfen-*.whl

# Then the command line against the same system (the simulated one unless SAP_* say otherwise):
# SFLIGHT into a Parquet file, and a summary of the file.
DEMO_LOGON := SAP_USER=$${SAP_USER:-DEVELOPER} SAP_PASSWD=$${SAP_PASSWD:-developer} \
  SAP_ASHOST=$${SAP_ASHOST:-localhost} SAP_SYSNR=$${SAP_SYSNR:-00}
demo: install
	$(PY) examples/quickstart.py
	@mkdir -p build/demo
	$(DEMO_LOGON) $(VENV)/bin/quillfen read SFLIGHT --out build/demo/sflight.parquet
	$(PY) -c "import pyarrow.parquet as pq; t = pq.read_table('build/demo/sflight.parquet'); \
	  print(t.group_by('CARRID').aggregate([('CARRID', 'count'), ('SEATSOCC', 'sum'), ('PRICE', 'max')]) \
	  .sort_by('CARRID').to_pandas().to_string(index=False))"

cpp-test: install
	cmake --build $(DEVDIR) -j $(JOBS)
	ctest --test-dir $(DEVDIR) --output-on-failure -j $(JOBS)

# The soak tests measure the resident memory and the connections of their own process: they run
# in a process of their own, where no earlier test's threads or garbage can count.
py-test: install
	cd tests/python && ../../$(PY) -m pytest -c ../../pyproject.toml --rootdir ../.. -n $(PYTEST_WORKERS) --dist loadfile \
	  --ignore=test_soak.py .
	cd tests/python && ../../$(PY) -m pytest -c ../../pyproject.toml --rootdir ../.. -q test_soak.py

# The module built against an SDK folder (SAPNWRFC_HOME; the stand-in of build/dev installed in
# the vendor's layout), the wheel of build/dev, and the wheel built from the sdist, each
# installed into a fresh environment: what only an installed module can show (it loads from
# there, its RUNPATH and the SDK's ICU resolve, the stubs ship, the example runs).
package-test: install
	PY=$(PY) JOBS=$(JOBS) RFCSIM_BUILD=$(DEVDIR) scripts/check_installed_sdk.sh
	PY=$(PY) JOBS=$(JOBS) DEV_BUILD="$(DEV_BUILD)" scripts/check_wheel.sh

# The shipped stubs against the installed module; the examples and benchmarks against the stubs.
typecheck: install
	$(PY) scripts/check_stubs.py
	$(PY) -m mypy examples benchmarks scripts/check_stubs.py rfcsim/python
	$(PY) -m mypy --strict scripts/stub_usage.py python/quillfen

CXX_FILES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h')
lint: bootstrap
	$(PY) -m ruff check .
	$(PY) -m ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_FILES)

# The module, the stand-in and the C++ tests built with ASan + UBSan (build/asan), and with
# SAP_UC an unsigned short, as older SDK releases make it: code that takes SAP_UC for char16_t
# fails to build there, and every test runs against that form of the type too.
# The build needs only the build tools, so that it starts while the rest installs.
sanitize-build: bootstrap-tools
	SANITIZE_STEP=build JOBS=$(JOBS) scripts/sanitize.sh
sanitize: sanitize-build bootstrap
	SANITIZE_STEP=test JOBS=$(JOBS) PYTEST_WORKERS=$(PYTEST_WORKERS) scripts/sanitize.sh

slow: install
	cd tests/python && ../../$(PY) -m pytest -c ../../pyproject.toml --rootdir ../.. --slow .

# Side by side: the Release build, lint and cpp-test, then py-test and typecheck beside
# package-test (which uses build/dev when nothing else does); and the sanitizer build and its
# tests. Both builds start as soon as the build tools are there, while bootstrap installs the
# rest. While one job runs tests or installs, the others compile. Each stage's output is
# printed whole when the stage ends.
test:
	@$(MAKE) --no-print-directory -j3 --output-sync=target TEST_LANES=1 typecheck package-test sanitize

ifdef TEST_LANES
cpp-test: | lint
py-test: | cpp-test
typecheck: | py-test
package-test: | cpp-test
endif

bench: install
	$(PY) benchmarks/bench_large_results.py
	$(PY) benchmarks/bench_threads.py
	$(PY) benchmarks/bench_read_table.py
	$(PY) benchmarks/bench_parallel.py
	$(PY) benchmarks/bench_cut_values.py
	$(PY) benchmarks/bench_luws.py
	$(PY) benchmarks/bench_cli.py
	$(PY) benchmarks/bench_server.py
	$(PY) benchmarks/bench_invoke_arrow.py
	$(PY) benchmarks/bench_engines.py
	$(PY) benchmarks/bench_idoc.py
	$(PY) benchmarks/bench_pool.py

bench-1m: install
	$(PY) benchmarks/bench_large_results.py --rows 100000,1000000
	$(PY) benchmarks/bench_read_table.py --rows 1000000
	$(PY) benchmarks/bench_invoke_arrow.py --rows 100000,1000000
	$(PY) benchmarks/bench_engines.py --rows 1000000

clean:
	rm -rf build
