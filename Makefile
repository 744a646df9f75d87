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

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/deps.sh

$(OUT)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(OUT) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(OUT)/build.ninja

build: deps configure
	cmake --build $(OUT) -j $(JOBS)

run: build
	WEB_HOST=$${WEB_HOST:-127.0.0.1} ./$(OUT)/ai-korvana

test: build
	cd $(OUT) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(OUT)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(OUT)
