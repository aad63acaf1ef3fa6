# Each target installs what is missing, configures and builds before it acts.
#   make run        build and start the updater
#   make test       build and run the whole suite through CTest
#   make test-asan  the same suite under AddressSanitizer + UBSan (build-asan/)
#   make test-tsan  the same suite under ThreadSanitizer (build-tsan/)
#   make test-headless  without the window (QUELT_WIDGETS=OFF, build-headless/):
#                   the command, the libraries under it, camsim, their tests
#                   and the command's package
#   make demo       simulated camera fleet + updater in a private network
#   make package    the Debian packages build/quelt-updater-cli_*.deb (the
#                   command) and build/quelt-updater_*.deb (the window)
#   make bench      benchmarks (not part of the tests)
#   make fuzz       the fuzz targets, each for FUZZ_SECONDS (60) from its seeds
#   make format     clang-format the sources
#   make format-check  fail when a source is not formatted
# STRICT=ON builds with warnings as errors and the library assertions (CI).

JOBS ?= $(shell nproc)
CTEST_JOBS ?= 4
GENERATOR := -G Ninja
STRICT ?= OFF
GENERATOR += -DQUELT_STRICT=$(STRICT)
CTEST := QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j$(CTEST_JOBS) --timeout 600

.PHONY: deps build build-asan build-tsan build-headless run test test-asan test-tsan test-headless demo package bench format format-check fuzz

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$(JOBS)

build-asan: deps
	cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQUELT_SANITIZE=address -DQUELT_BUILD_BENCH=OFF
	cmake --build build-asan -j$(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_SANITIZE=thread -DQUELT_BUILD_BENCH=OFF
	cmake --build build-tsan -j$(JOBS)

build-headless: deps
	cmake -S . -B build-headless $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_WIDGETS=OFF -DQUELT_BUILD_BENCH=OFF
	cmake --build build-headless -j$(JOBS)

run: build
	./build/src/app/quelt-updater

test: build
	cd build && $(CTEST)

test-asan: build-asan
	cd build-asan && $(CTEST)

test-tsan: build-tsan
	cd build-tsan && $(CTEST)

test-headless: build-headless
	cd build-headless && $(CTEST)

demo: build
	bash scripts/demo.sh

package: build
	rm -f build/quelt-updater*_*.deb
	cmake --build build --target package

bench: build
	bash bench/run.sh

FUZZ_SECONDS ?= 60

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) -DQUELT_FUZZ=ON -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=OFF
	cmake --build build-fuzz --target fuzzers -j$(JOBS)
	BUILD=build-fuzz bash tests/fuzz/run.sh $(FUZZ_SECONDS)

format:
	find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

format-check: deps
	find src tests tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run -Werror
