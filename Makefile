# Quick start: `make run` builds and runs the gateway; `make test` builds and
# passes the tests (under AddressSanitizer and UndefinedBehaviorSanitizer).
SHELL := /bin/bash
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)

.PHONY: setup build run test clean

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-default.sh $(CURDIR)/$(BUILD)/quorvane

test: setup
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_WERROR=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD) $(TEST_BUILD)

# Side-by-side benchmark against peer proxies on 127.0.0.1 (installs them from
# Debian's packages; about 10 minutes; not part of CI). Longer: BENCH_ARGS=--long
.PHONY: bench
bench: setup
	bench/run.sh $(BENCH_ARGS)
