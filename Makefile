# Tessal Host: the README explains each target.
#   make run     build (optimised) and start the host: its window, or the terminal front end without a display
#   make test    build with AddressSanitizer + UBSan and run every test
#   make package build optimised and make the Debian package in build/package, then check it
#   make bench   build optimised and run the programs in bench/
#   make screenshots  draw the window's pages, light and dark, on a private X server into docs/screenshots/
#   make fuzz    build the libFuzzer targets with clang and run each FUZZ_SECONDS (default 60);
#                FUZZ_TARGETS picks some of them (default: every folder in fuzz/)

BUILD        ?= build
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(patsubst fuzz/%/,%,$(wildcard fuzz/*/))
CMAKE_QUIET  := -G Ninja -Wno-dev --log-level=WARNING

.PHONY: run test package bench screenshots fuzz clean

run:
	@scripts/install-deps build run
	@cmake -S . -B $(BUILD)/release $(CMAKE_QUIET) -DCMAKE_BUILD_TYPE=Release -DTESSAL_TESTS=OFF
	@cmake --build $(BUILD)/release --target tessal-host
	@scripts/run-host $(BUILD)/release/app/tessal-host

test:
	@scripts/install-deps build test
	@cmake -S . -B $(BUILD)/sanitize $(CMAKE_QUIET) -DCMAKE_BUILD_TYPE=Debug -DTESSAL_SANITIZE=ON
	@cmake --build $(BUILD)/sanitize
	@scripts/run-tests $(BUILD)/sanitize
	@$(MAKE) --no-print-directory package

package:
	@scripts/install-deps build package
	@cmake -S . -B $(BUILD)/release $(CMAKE_QUIET) -DCMAKE_BUILD_TYPE=Release -DTESSAL_TESTS=OFF
	@cmake --build $(BUILD)/release --target tessal-host tessal-icons tessal-manual tessal-changelog
	@rm -rf $(BUILD)/package
	@cd $(BUILD)/release && cpack -G DEB -B $(CURDIR)/$(BUILD)/package >/dev/null
	@scripts/check-package $(BUILD)/package/tessal-host_*.deb

bench:
	@scripts/install-deps build bench
	@cmake -S . -B $(BUILD)/release $(CMAKE_QUIET) -DCMAKE_BUILD_TYPE=Release -DTESSAL_TESTS=OFF
	@cmake --build $(BUILD)/release
	@for program in $(BUILD)/release/bench/bench_*; do \
		[ -f "$$program" ] && [ -x "$$program" ] || continue; \
		echo "== $$program"; "$$program" || exit 1; \
	done

# The window test draws the pages on the same fakes it checks them with.
screenshots:
	@scripts/install-deps build test
	@cmake -S . -B $(BUILD)/screenshots $(CMAKE_QUIET) -DCMAKE_BUILD_TYPE=Release -DTESSAL_TESTS=ON
	@cmake --build $(BUILD)/screenshots --target tst_HostWindow
	@mkdir -p docs/screenshots
	@TESSAL_SCREENSHOT_DIR=$(CURDIR)/docs/screenshots QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software \
		TESSAL_XVFB_SIZE=1280x800 tests/integration/with-xvfb $(BUILD)/screenshots/tests/tst_HostWindow pagesAndSheet
	@ls docs/screenshots

fuzz:
	@scripts/install-deps build fuzz
	@cmake -S . -B $(BUILD)/fuzz $(CMAKE_QUIET) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAL_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	@cmake --build $(BUILD)/fuzz
	@for target in $(FUZZ_TARGETS); do \
		echo "== $$target"; scripts/run-fuzzer $(BUILD)/fuzz/fuzz $$target $(FUZZ_SECONDS) || exit 1; \
	done

clean:
	rm -rf $(BUILD)
