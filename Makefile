# make test                      build every module and run the whole suite (CPython 3.12 if found)
# make test PYTHON=python3       the same with another interpreter (CPython 3.11 to 3.13)
# make test SANITIZE=address     the same under AddressSanitizer
# make check                     the suite under AddressSanitizer, a reference-leak run under a
#                                debug interpreter, then a bounded fuzz run (tools/check.sh)
# make fuzz [FUZZ_SECONDS=60] [FUZZ_SEED=1] [DRIVERS="automaton reentry"]
#                                the random drivers of tests/fuzz (add SANITIZE=address)
# make fuzz-case CASE=driver:seed  replays one fuzz case
# CXXFLAGS=-DPy_DEBUG make refleak PYTHON=python3.11d
#                                each test repeated under the debug interpreter, failing on growth
# make demo                      run the example
# make run FILE=examples/calc.py  a script run against the modules built, by the same interpreter
# make bench                     run the benchmarks
# make test MODULES="table types" TESTS=tests/common BUILD=build/mine
#                                build some modules in a build folder of one's own, run some tests
# The interpreter is looked up once per run: "<path> <tag> <version>" from tools/find-python.sh,
# which refuses one the build does not support.
PYINFO := $(shell tools/find-python.sh $(PYTHON))
ifneq ($(words $(PYINFO)),3)
ifneq ($(filter-out clean,$(or $(MAKECMDGOALS),all)),)
$(error no interpreter to build for)
endif
endif
override PYTHON := $(word 1,$(PYINFO))
# A debug interpreter (python3.11d) gets a build folder of its own: build/py311d.
PYTAG := $(word 2,$(PYINFO))
PYVER := $(word 3,$(PYINFO))
SANITIZE ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
MODULES ?=
TESTS ?= tests
BUILD ?= build/$(PYTAG)$(if $(SANITIZE),-$(SANITIZE))
# Sanitizer builds get a package tree of their own, so the plain modules in src/ stay usable.
ifneq ($(SANITIZE),)
STAGE := $(CURDIR)/$(BUILD)/pkg
else
STAGE := $(CURDIR)/src
endif
RUN_ENV := PYTHONPATH=$(STAGE) PYTHONDONTWRITEBYTECODE=1
ifneq ($(SANITIZE),)
RUN_ENV += LD_PRELOAD=$(shell g++ -print-file-name=lib$(SANITIZE:address=asan).so) ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc
endif

FUZZ_SECONDS ?= 60
FUZZ_SEED ?= 1
FUZZ_JOBS ?= 2
DRIVERS ?=

.PHONY: all deps build test check fuzz fuzz-case refleak demo run bench clean

all: build

deps:
	@tools/install-deps.sh "$(PYTHON)"

# CMake is configured again only when its arguments change (it reconfigures itself when
# CMakeLists.txt or the set of sources changes), so a build with nothing to do is quick.
CMAKE_ARGS := -DPython_EXECUTABLE=$(PYTHON) -DPYTHON_VERSION_WANTED=$(PYVER) -DSANITIZE=$(SANITIZE) \
    -DMODULES="$(MODULES)" -DSTAGE_DIR=$(if $(SANITIZE),$(STAGE))

build: deps
	@echo "make: building for $(PYTHON) (CPython $(PYVER)) in $(BUILD)"
	@mkdir -p build && if [ ! -f $(BUILD)/CMakeCache.txt ] || [ "$$(cat $(BUILD).args 2>/dev/null)" != '$(CMAKE_ARGS)' ]; then \
	    cmake -S . -B $(BUILD) $(CMAKE_ARGS) >$(BUILD).configure.log 2>&1 \
	    || { cat $(BUILD).configure.log; exit 1; }; echo '$(CMAKE_ARGS)' >$(BUILD).args; fi
ifneq ($(SANITIZE),)
	@cd src && find vantrel -name '*.py' | while read -r f; do install -D -m 644 "$$f" "$(STAGE)/$$f"; done
endif
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	@$(RUN_ENV) $(PYTHON) tests/run.py $(TESTS)

check:
	@tools/check.sh

fuzz: build
	@$(RUN_ENV) $(PYTHON) -m tests.fuzz --seconds $(FUZZ_SECONDS) --seed $(FUZZ_SEED) --jobs $(FUZZ_JOBS) $(DRIVERS)

fuzz-case: build
	@$(RUN_ENV) $(PYTHON) -X faulthandler -m tests.fuzz --case $(CASE)

refleak: build
	@$(RUN_ENV) $(PYTHON) tools/refleak.py $(TESTS)

demo: build
	@$(RUN_ENV) $(PYTHON) examples/demo.py

run: build
	@test -n "$(FILE)" || { echo "make run FILE=<script.py> [ARGS=...]" >&2; exit 2; }
	@$(RUN_ENV) $(PYTHON) $(FILE) $(ARGS)

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(RUN_ENV) $(PYTHON) $$b || exit 1; done

clean:
	rm -rf build
	find src -name '*.so' -delete
