# make build | make run | make test | make demo
.PHONY: deps configure build run test demo clean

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

demo: build
	@bash scripts/demo.sh

clean:
	rm -rf build build-debug ui/dist
