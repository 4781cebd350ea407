# Front door. `make test` and `make demo` do all the set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: deps test tsan demo bench fuzz format clean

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

format:
	find src sim apps tests fuzz bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build dist
