# Two commands do all set-up on a fresh Debian/Ubuntu machine:
#   make demo   build a small data set and show what vantor does with it
#   make test   run the test suite (the style check first, then the C++ and
#               the Python tests)
# Both install what is missing (Debian packages, the .venv, the package) and
# are safe to run again. `make lint` checks the C++ and Python style alone and
# `make format` applies it.

PYTHON      ?= python3
VENV        := .venv
PY          := $(VENV)/bin/python
PIP         := $(PY) -m pip
APT_PACKAGES := build-essential pkg-config cmake libsndfile1-dev libsoxr-dev libfftw3-dev espeak-ng clang-format doctest-dev
SUDO        := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
SOURCES     := $(shell find common vantor -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: demo test cpp-test bench lint format deps clean

demo: $(VENV)/.installed
	$(PY) demo/demo.py

# The style check is part of the tests: it takes about a second, and code that
# lands unformatted would turn up in someone else's diff.
test: $(VENV)/.installed lint cpp-test
	$(VENV)/bin/pytest -q

# The plain C++ cores' own tests (doctest), built apart from the package;
# later runs rebuild only what changed.
cpp-test: $(VENV)/.debs
	@cmake -S tests/cpp -B build/cpp-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=WARNING >/dev/null
	@cmake --build build/cpp-tests -j2 -- --no-print-directory -s
	build/cpp-tests/core_tests --minimal

bench: $(VENV)/.installed
	$(PY) bench/run.py

# Style: clang-format for the C++ (.clang-format), ruff for the Python
# (pyproject.toml). lint only checks; format rewrites the files in place.
CXX_STYLED  = $(shell find common vantor tests/cpp \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) 2>/dev/null)
PY_STYLED   := vantor tests bench demo
RUFF        := $(VENV)/bin/ruff
# One exact version, here and in pyproject.toml's test extra: a newer ruff may
# format differently, and the check would fail on code nobody changed.
# (clang-format is Debian's, fixed by the release.)
RUFF_VERSION := 0.17.7

# ruff also comes with the test extra; checking style needs no build.
$(RUFF): | $(VENV)/.debs
	$(PIP) install -q "ruff==$(RUFF_VERSION)"

# Every check runs, so one call lists all there is to fix.
lint: $(RUFF) $(VENV)/.debs
	@status=0; \
	clang-format --dry-run --Werror $(CXX_STYLED) || status=1; \
	$(RUFF) check $(PY_STYLED) || status=1; \
	$(RUFF) format --check $(PY_STYLED) || status=1; \
	exit $$status

format: $(RUFF) $(VENV)/.debs
	clang-format -i $(CXX_STYLED)
	$(RUFF) check --fix $(PY_STYLED)
	$(RUFF) format $(PY_STYLED)

# Debian packages: only the missing ones are installed; the package lists are
# refreshed only when an install fails without them.
$(VENV)/.debs: Makefile
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing || \
	  { $(SUDO) apt-get update -q && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; }; \
	fi
	@$(PYTHON) -m venv $(VENV) 2>/dev/null || { \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q python3-venv && $(PYTHON) -m venv $(VENV); }
	touch $@

$(VENV)/.tools: $(VENV)/.debs Makefile
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "nanobind>=2.2" "numpy>=1.22" setuptools wheel cython
	touch $@

# The package itself, rebuilt whenever a source file changes. The build tree
# under build/ is kept, so a rebuild compiles only what changed.
$(VENV)/.installed: $(VENV)/.tools $(SOURCES)
	$(PIP) install -q --no-build-isolation ".[test,pesq,plot,cluster,dnsmos]"
	touch $@

deps: $(VENV)/.installed

clean:
	rm -rf build $(VENV)
