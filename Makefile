# Entry points: `make test` (the whole suite under ASan+UBSan, then under ThreadSanitizer, with
# warnings in our code as errors),
# `make bench` (release build, benchmarks) and `make run` (release build of every program, then the
# tray program when a display is available, else the core alone with --serve). All three install
# missing system packages first.
JOBS ?= $(shell nproc)
ASAN_DIR ?= build/asan
TSAN_DIR ?= build/tsan
REL_DIR ?= build/release

.PHONY: setup test bench run clean

setup:
	@bash scripts/setup

test: setup
	@bash scripts/untouched record build/machine-state
	@cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_TESTS=ON -DQM_BENCH=OFF -DQM_WERROR=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@# Loopback peers must be reached directly even where the machine has a proxy configured.
	@cd $(ASAN_DIR) && no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)
	@bash scripts/untouched check build/machine-state
	@cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQM_TSAN=ON -DQM_TESTS=ON -DQM_BENCH=OFF -DQM_WERROR=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
		ctest --output-on-failure -j $(JOBS)
	@bash scripts/untouched check build/machine-state

bench: setup
	@cmake -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS)
	@for b in $(REL_DIR)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# Release build of every program. With a display, the tray program starts (and starts the core
# itself, as a desktop session would); without one, the core serves alone with the default data
# directory (idle until configured).
run: setup
	@cmake -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS)
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
		exec $(REL_DIR)/vodevuva/core/qm-executor-ui; \
	else \
		exec $(REL_DIR)/vodevuva/core/qm-vodevuva --serve; \
	fi

clean:
	rm -rf build
