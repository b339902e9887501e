# make test                      build every module and run the whole suite (CPython 3.12 if found)
# make test PYTHON=python3       the same with another interpreter (3.11 or newer)
# make test SANITIZE=address     the same under AddressSanitizer
# make check                     the suite under AddressSanitizer, a reference-leak run under a
#                                debug interpreter, then a bounded fuzz run (tools/check.sh)
# make fuzz [FUZZ_SECONDS=60] [FUZZ_SEED=1] [DRIVERS="automaton reentry"]
#                                the random drivers of tests/fuzz (add SANITIZE=address)
# make fuzz-case CASE=driver:seed  replays one fuzz case
# CXXFLAGS=-DPy_DEBUG make refleak PYTHON=python3.11d
#                                each test repeated under the debug interpreter, failing on growth
# make demo                      run the example
# make bench                     run the benchmarks
# make test MODULES="table types" TESTS=tests/common BUILD=build/mine
#                                build some modules in a build folder of one's own, run some tests
PYTHON ?= $(shell tools/find-python.sh)
SANITIZE ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# A debug interpreter (python3.11d) gets a build folder of its own: build/py311d.
PYTAG := $(shell $(PYTHON) -c 'import sys; print("py%d%d%s" % (*sys.version_info[:2], "d" * hasattr(sys, "gettotalrefcount")))' 2>/dev/null)
PYVER := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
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

.PHONY: all deps build test check fuzz fuzz-case refleak demo bench clean

all: build

deps:
	@tools/install-deps.sh "$(PYTHON)"

build: deps
	@mkdir -p build && cmake -S . -B $(BUILD) -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)') \
	    -DPYTHON_VERSION_WANTED=$(PYVER) -DSANITIZE=$(SANITIZE) -DMODULES="$(MODULES)" \
	    -DSTAGE_DIR=$(if $(SANITIZE),$(STAGE)) >$(BUILD).configure.log 2>&1 \
	    || { cat $(BUILD).configure.log; exit 1; }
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

bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; $(RUN_ENV) $(PYTHON) $$b || exit 1; done

clean:
	rm -rf build
	find src -name '*.so' -delete
