# Quick start: `make run` builds and runs the gateway; `make test` builds and
# passes the tests (under AddressSanitizer and UndefinedBehaviorSanitizer).
# `make install` (PREFIX, DESTDIR) and `make package` (a Debian package)
# install the program, its man page, systemd unit and example settings.
SHELL := /bin/bash
BUILD ?= build
TEST_BUILD ?= build-test
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
PACKAGE_BUILD ?= build-package
# `make install`: where, and an optional staging root (as packagers use it).
PREFIX ?= /usr/local
DESTDIR ?=
# Seconds per fuzz target for `make fuzz` (CI passes a short bound).
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: setup setup-run setup-package build run install package test fuzz clean

# What each goal needs from Debian: running needs only the build tools and
# libraries; the package adds dpkg's tools; tests add the test and fuzz tools.
setup: setup-test
setup-run:
	@scripts/setup.sh run
setup-package:
	@scripts/setup.sh package
setup-test:
	@scripts/setup.sh test

build: setup-run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-default.sh $(CURDIR)/$(BUILD)/quorvane

# The binary, the man page quorvane(1), the systemd unit and an example
# settings file under $(PREFIX), staged below $(DESTDIR) when given.
install: build
	DESTDIR=$(if $(DESTDIR),$(abspath $(DESTDIR))) cmake --install $(BUILD)

# A Debian package (installs under /usr) in $(PACKAGE_BUILD)/.
package: setup-package
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/quorvane_*.deb

# Every suite under ASan+UBSan; then the suites marked THREADED in tests/
# (network code, bad input, soak) again under ThreadSanitizer.
test: setup-test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_WERROR=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_WERROR=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target threaded_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="second_deadlock_stack=1 $$TSAN_OPTIONS" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -L threaded

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) $(PACKAGE_BUILD)

# Side-by-side benchmark against peer proxies on 127.0.0.1 (installs them from
# Debian's packages; about 10 minutes; not part of CI). Longer: BENCH_ARGS=--long
.PHONY: bench
bench: setup-test
	bench/run.sh $(BENCH_ARGS)

# Every fuzz target, built with clang under ASan+UBSan, FUZZ_SECONDS each;
# fails on any crash or sanitizer report.
fuzz: setup-test
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) fuzz/run.sh $(FUZZ_SECONDS)
