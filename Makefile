# make build | make run | make test | make demo | make install [PREFIX=~/.local]
.PHONY: deps configure build run test demo install clean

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

demo: build
	@bash scripts/demo.sh

install: build
	@cmake --install build --prefix "$(PREFIX)"

clean:
	rm -rf build build-debug ui/dist
