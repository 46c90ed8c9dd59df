# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

DEB_DIR ?= build-deb

.PHONY: all deps build build-asan build-fuzz run test test-main test-asan fuzz-smoke fuzz bench install uninstall deb clean format

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON -DQUARVEL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)

build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_FUZZ=ON \
	    -DQUARVEL_BUILD_APP=OFF -DQUARVEL_BUILD_BENCH=OFF -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

run: build
	$(BUILD_DIR)/bin/QuarvelTest

test: build build-asan build-fuzz
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS) --timeout 300
	ctest --test-dir $(ASAN_DIR) --output-on-failure --no-tests=error -j $(JOBS) --timeout 600
	$(MAKE) --no-print-directory fuzz-smoke

# A short, bounded run of every fuzz target over its corpus.
fuzz-smoke:
	bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# A long run: make fuzz FUZZ_SECONDS=1800
fuzz: build-fuzz
	bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) --keep

bench: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	bash bench/run.sh $(BUILD_DIR)

install: build
	cmake --install $(BUILD_DIR) --prefix $(or $(PREFIX),/usr/local)

# Removes every file that the last `make install` wrote, and the directories it made.
uninstall:
	cmake --build $(BUILD_DIR) --target uninstall

# The Debian source package and the binary packages in $(DEB_DIR), built by
# dpkg-buildpackage from a clean copy of the tree (debian/), checked with lintian.
deb: deps
	bash scripts/make-deb.sh $(DEB_DIR) $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(DEB_DIR)
