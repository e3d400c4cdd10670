# The two set-up commands of the README:
#   make run   builds and launches the program
#   make test  builds and runs every test
# and, beside them, make install (PREFIX=/usr/local, DESTDIR for staging).
BUILD ?= build/default
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test test-under-load build bootstrap configure install bench bench-memory fuzz soak site-shots

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/apps/desktop/brisvander $(ARGS)

# The program, its helper and resources, its desktop entry, icons and
# metainfo under PREFIX (staged under DESTDIR when that is set). It installs
# what make build built and builds nothing, so `sudo make install` runs no
# build or set-up as root.
PREFIX ?= /usr/local
install:
	@test -f $(BUILD)/build.ninja || { echo "nothing is built in $(BUILD): run make build first" >&2; exit 1; }
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Every CTest label runs inside a virtual display and a private session bus,
# since the shell and secret-store tests need both.
test: build
	@scripts/run-tests $(BUILD)

# The same tests beside a load on the same cores (not part of CI): LOAD=cpu,
# stress-ng's CPU workers (the default), or LOAD=build, a from-scratch build of
# a clean clone of this commit; CORES picks the cores (taskset's list, e.g.
# CORES=0,1), RUNS the runs in a row, LABELS only some CTest labels.
test-under-load: build
	@scripts/test-under-load $(BUILD)

# Some benchmarks drive real web views, so they all run under a virtual display;
# the live answer's also measures beside stress-ng.
bench: build
	@for b in $$(find $(BUILD) -name 'bv_*_bench' -type f -executable | sort); do \
	  echo "== $$b"; xvfb-run -a dbus-run-session -- $$b; done

# Embedding, reranking and indexing on generated models of the shipped shapes,
# fp32 and int8 builds, ours beside the bare engine and Transformers.js:
# Markdown tables on standard output, the figures as JSON in $(BUILD)/model-speed/.
bench-models: configure
	@cmake --build $(BUILD) -j $(JOBS) --target bv_model_speed
	@$(BUILD)/bench/model_speed/bv_model_speed

# The program's resting memory (PSS of it and its web processes) and its time
# to first paint, under a virtual display (scripts/bench-memory; ARGS passes
# its options, such as --runs 5); a benchmark, not part of the tests.
bench-memory: configure
	@cmake --build $(BUILD) -j $(JOBS) --target brisvander brisvander-test bv_page_harness_agent
	@scripts/bench-memory --build $(BUILD) $(ARGS)

# Screenshots of the program for the website's tour and help pages, light and
# dark, written as WebP under apps/desktop/frontend/public/ from the front end
# this build embeds (scripts/screenshots.mjs; ARGS names only some, such as
# /tour/practice). Look at each before committing it; the tests never shoot.
site-shots: configure
	@cmake --build $(BUILD) -j $(JOBS) --target bv_context_front_end
	@BV_FRONTEND_DIST=$(abspath $(BUILD))/apps/desktop/context/frontend-dist/ node apps/desktop/frontend/scripts/screenshots.mjs $(ARGS)

# Tests that failed once in many runs, each repeated SOAK_RUNS times in a row
# (bv_*_soak programs; run on demand, not part of `make test`).
SOAK_RUNS ?= 500
soak: configure
	@cmake --build $(BUILD) -j $(JOBS) --target bv_kept_conversations_soak
	@for s in $$(find $(BUILD) -name 'bv_*_soak' -type f -executable | sort); do \
	  echo "== $$s x $(SOAK_RUNS)"; $$s --gtest_repeat=$(SOAK_RUNS) --gtest_brief=1 || exit 1; done

# Every libFuzzer harness of fuzz/ for FUZZ_TIME seconds each, built with
# clang 16 and the sanitizers (installed on demand by `scripts/bootstrap fuzz`);
# FUZZ_JOBS harnesses run at once. Findings are saved, minimised and reported.
FUZZ_TIME ?= 60
FUZZ_JOBS ?= 1
fuzz:
	@fuzz/run --time $(FUZZ_TIME) --jobs $(FUZZ_JOBS)
