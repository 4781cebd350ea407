# Front door. `make test` and `make demo` do all the set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: deps test tsan demo bench fuzz format format-check clean test-windows dist-windows

deps:
	@scripts/install-deps

define build_preset
	cmake --preset $(1) >/dev/null
	cmake --build --preset $(1) -j $(JOBS)
endef

test: deps
	$(call build_preset,default)
	ctest --preset default
	$(call build_preset,asan)
	ctest --preset asan
	$(call build_preset,clang)

tsan: deps
	$(call build_preset,tsan)
	ctest --preset tsan

demo: deps
	$(call build_preset,default)
	scripts/demo build/default

bench: deps
	$(call build_preset,default)
	scripts/bench build/default

fuzz: deps
	$(call build_preset,fuzz)
	scripts/fuzz build/fuzz $(FUZZ_SECONDS)

# The 32-bit Windows module, cross-built with mingw-w64; its tests run under wine.
test-windows: deps
	@scripts/install-deps-windows test
	scripts/test-windows build/win32

# The release artifact: dist/Plover.dll (stripped) and its install note.
dist-windows:
	@scripts/install-deps-windows build
	scripts/build-win-deps
	cmake --preset win32 >/dev/null
	cmake --build --preset win32 -j $(JOBS) --target Plover
	mkdir -p dist
	i686-w64-mingw32-strip -o dist/Plover.dll build/win32/src/plugin/Plover.dll
	cp build/win32/INSTALL.txt dist/INSTALL.txt
	@echo "dist-windows: wrote dist/Plover.dll and dist/INSTALL.txt"

format:
	find src sim apps tests fuzz bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

# Changes nothing: shows where a file differs from its formatted form and fails if one does.
format-check:
	find src sim apps tests fuzz bench \( -name '*.cpp' -o -name '*.h' \) -print0 | \
	  xargs -0 clang-format --dry-run --Werror

clean:
	rm -rf build dist
