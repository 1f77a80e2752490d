# make build | make run | make test | make demo | make fuzz
.PHONY: deps configure build run test demo fuzz clean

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

# Each fuzz target for FUZZ_SECONDS (default 60) seconds.
fuzz: deps
	@JOBS=$(JOBS) bash scripts/fuzz.sh

clean:
	rm -rf build build-debug build-fuzz ui/dist
