# make build | make run | make test | make demo
.PHONY: deps configure build run test demo demo-check clean

JOBS ?= $(shell nproc)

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

demo-check:
	@bash scripts/demo.sh --check

clean:
	rm -rf build build-debug ui/dist
