# AI Korvana: the two commands are `make run` and `make test`.
SHELL := /bin/bash
OUT ?= out
JOBS ?= $(shell nproc)
BUILD_TYPE ?= Release
export CCACHE_DIR ?= $(HOME)/.cache/ccache
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G
# Paths below the checkout are hashed relative to it, so checkouts share the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all deps configure web build run run-server test bench clean test-sanitize test-tsan

all: build

deps:
	@bash scripts/deps.sh

$(OUT)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(OUT) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(OUT)/build.ninja

# The HR web application's bundle (webapp/static/_app/), rebuilt only when
# something under frontend/ changed.
web: deps
	@bash scripts/web_bundle.sh

build: deps configure web
	cmake --build $(OUT) -j $(JOBS)

run: build
	WEB_HOST=$${WEB_HOST:-127.0.0.1} ./$(OUT)/ai-korvana

# The cloud server on this machine (its own HOME and data root under out/),
# beside the desktop client of `make run`.
SERVER_PORT ?= 8780
run-server: build
	@bash scripts/run_server.sh $(OUT) $(SERVER_PORT)

test: build
	cd $(OUT) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(OUT)/bench/*_bench; do echo "== $$b"; $$b; done

# Developer runs, not part of CI: the suites built with sanitizers, each in its
# own build folder (a full build of its own the first time).
SAN_OUT ?= out-sanitize
TSAN_OUT ?= out-tsan
SAN_JOBS ?= 3
SAN_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANA_BUILD_BENCH=OFF
# The suites about concurrency: HTTP server, event bus, task queue, scheduler and
# action queue, CDP transport.
TSAN_SUITES ?= http_tests events_tests taskqueue_tests scheduler_tests storage_tests webapp_tests browser_tests
TSAN_TESTS ?= ^(http_tests|events_tests|taskqueue_tests|scheduler_tests|storage_tests)$$
# Of the server suite, the action queue (enqueue, claim races, polling).
TSAN_ACTION_FILTER ?= ActionQueueApiTest.*:ActionApiTest.*
# Of the browser suite, the DevTools connection and page tests.
TSAN_CDP_FILTER ?= Cdp*:BrowserTest.*
# Without the vptr check: on a type it has not met before it opens a pipe to
# probe the vtable's memory, so in a test that holds the process at its
# descriptor limit (the paused accept) it reports "invalid vptr" on sound
# objects. Use after free of such objects is still AddressSanitizer's to find.
SAN_FLAGS_ASAN = -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1
SAN_FLAGS_TSAN = -fsanitize=thread -fno-omit-frame-pointer -g1

test-sanitize: deps
	cmake -S . -B $(SAN_OUT) $(SAN_CMAKE) \
	  "-DCMAKE_CXX_FLAGS=$(SAN_FLAGS_ASAN)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build $(SAN_OUT) -j $(SAN_JOBS)
	cd $(SAN_OUT) && ASAN_OPTIONS=$${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
	  UBSAN_OPTIONS=$${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
	  LSAN_OPTIONS=$${LSAN_OPTIONS:-suppressions=$(CURDIR)/scripts/lsan.supp} \
	  ctest --output-on-failure -j $(SAN_JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_OUT) $(SAN_CMAKE) \
	  "-DCMAKE_CXX_FLAGS=$(SAN_FLAGS_TSAN)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" \
	  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread"
	cmake --build $(TSAN_OUT) -j $(SAN_JOBS) --target $(TSAN_SUITES)
	cd $(TSAN_OUT) && export TSAN_OPTIONS=$${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp} && \
	  ctest --output-on-failure -j $(SAN_JOBS) -R '$(TSAN_TESTS)' && \
	  $(CURDIR)/scripts/gtest_filtered.sh ./tests/webapp/webapp_tests '$(TSAN_ACTION_FILTER)' && \
	  $(CURDIR)/scripts/gtest_filtered.sh ./tests/browser/browser_tests '$(TSAN_CDP_FILTER)'

clean:
	rm -rf $(OUT) $(SAN_OUT) $(TSAN_OUT)
