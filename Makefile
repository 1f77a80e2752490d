# make build | make run | make test | make demo | make install [PREFIX=~/.local] | make fuzz
.PHONY: deps configure build run test demo demo-check install fuzz clean

JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

# What the window and the demo need, so that neither waits for the tests and benchmarks.
DEMO_TARGETS := quillhaven-launcher quillhaven-uninstall quillhaven-make-release quillhaven-release-server

run: configure
	@cmake --build --preset default -j $(JOBS) --target quillhaven-launcher
	./build/bin/quillhaven-launcher

test: build
	@bash scripts/test.sh

# The check goes first, so that a launcher already open is named before anything is built.
demo: demo-check configure
	@cmake --build --preset default -j $(JOBS) --target $(DEMO_TARGETS)
	@bash scripts/demo.sh

install: build
	@cmake --install build --prefix "$(PREFIX)"

demo-check:
	@bash scripts/demo.sh --check

# Each fuzz target for FUZZ_SECONDS (default 60) seconds.
fuzz: deps
	@JOBS=$(JOBS) bash scripts/fuzz.sh

clean:
	rm -rf build build-debug build-fuzz ui/dist
