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

run: build
	./build/bin/quillhaven-launcher

test: build
	@bash scripts/test.sh

# The check goes first, so that a launcher already open is named before anything is built.
demo: demo-check build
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
