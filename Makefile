# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build clean setup test-build bench lint

setup:
	@scripts/setup

build: setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	@scripts/run-app $(BUILD)/quorbench

test-build: setup
	cmake -S . -B $(BUILD) -DQUOR_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

test: test-build lint
	@scripts/test-all $(BUILD)

# ESLint with type information and the hooks rules, and the Prettier check, over the page and the UI package.
lint: setup
	npx eslint apps packages
	npx prettier --check apps packages

# Benchmarks print ratios against baselines measured in the same run; nothing is timed in the tests. The page's
# and the daemon's figures need them built: the build makes both.
bench: build
	QUOR_BUILD=$(BUILD) node apps/web/scripts/bench.mjs

clean:
	rm -rf $(BUILD) apps/web/dist packages/ui/dist
