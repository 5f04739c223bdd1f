# The two commands of the README: `make run` and `make test`.
# Both install missing system packages, then configure and build incrementally.

JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
RELEASE_CHECK_DIR ?= build-release

.PHONY: run test deps build build-test release-check package bench format clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTLW_TESTS=OFF

$(TEST_BUILD_DIR)/build.ninja:
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTLW_SANITIZE=ON -DTLW_BENCH=OFF -DTLW_AUTOMATION=ON

$(RELEASE_CHECK_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_CHECK_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTLW_TESTS=OFF -DTLW_BENCH=ON

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-test: deps $(TEST_BUILD_DIR)/build.ninja
	@grep -q '^TLW_AUTOMATION:BOOL=ON' $(TEST_BUILD_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(TEST_BUILD_DIR) -DTLW_AUTOMATION=ON >/dev/null
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

# The optimiser of a Release build (-O3) reports warnings that the Debug
# build never sees, and warnings are errors: compiling the libraries, the
# page embedder and the helper programs `make run` starts that way is part
# of `make test`, so that CI catches them.
release-check: deps $(RELEASE_CHECK_DIR)/build.ninja
	cmake --build $(RELEASE_CHECK_DIR) -j $(JOBS) \
	  --target tlw_base tlw_core tlw_net tlw_store tlw_platform tlw_shell tlw_app tlw_embed \
	  tallyweave-dev-service tallyweave-config-probe

# A Debian package and a .tar.gz of the release build, in
# $(RELEASE_CHECK_DIR)/packages/ (packaging/CMakeLists.txt). On top of
# release-check it links the program and runs CPack, so `make test` builds
# it too and tests/package checks it. It builds the benchmarks as well, as
# `make build` (and so `make run`) does: a change that breaks them fails the
# tests, not a user's first `make run`.
package: release-check
	cmake --build $(RELEASE_CHECK_DIR) -j $(JOBS)
	cd $(RELEASE_CHECK_DIR) && cpack

run: build
	scripts/run-agent $(BUILD_DIR)

test: build-test package
	TLW_PACKAGE_DIR=$(CURDIR)/$(RELEASE_CHECK_DIR)/packages scripts/run-tests $(TEST_BUILD_DIR)

bench: build
	scripts/run-bench $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(RELEASE_CHECK_DIR)
