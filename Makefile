# Two commands: `make run` boots the system on the simulated board;
# `make test` builds the target image and the sanitizer trees and runs
# every test.

JOBS ?= $(shell nproc)
# `make asan TARGETS="zelvo-ktest zelvo-board"` (or release) builds only the programs named.
CMAKE_HOSTED = -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: run test deps busybox rootfs disks release asan tsan tsan-build target bench clean

deps:
	@sh tools/install-deps.sh

# Debian's static BusyBox for mipsel, the userland the kernel tests run.
busybox:
	@sh tools/fetch-busybox.sh build/busybox

RELEASE_CONFIGURE = cmake -S . -B build/release $(CMAKE_HOSTED) -DCMAKE_BUILD_TYPE=Release >/dev/null
release: deps
	@$(RELEASE_CONFIGURE)
	@ninja -C build/release -j $(JOBS) $(TARGETS)

target: deps
	@cmake -S . -B build/target -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel.cmake >/dev/null
	@ninja -C build/target -j $(JOBS)

# TSAN_TREE: a ThreadSanitizer tree whose programs the parallel mode's
# checks also run (`make test` sets it; see cmake/parallel_checks.cmake).
TSAN_TREE ?=
asan: deps target
	@cmake -S . -B build/asan $(CMAKE_HOSTED) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=ON -DZELVO_PARALLEL_CHECKS=ON \
	  -DZELVO_TARGET_IMAGE=$(CURDIR)/build/target/zelvo.elf -DZELVO_TSAN_TREE=$(TSAN_TREE) >/dev/null
	@ninja -C build/asan -j $(JOBS) $(TARGETS)

# The hosted tree with ThreadSanitizer, and the checks of the board's
# parallel mode under it (the CTest entries labelled "parallel"): any data
# race reported fails them. Only the two programs those checks run are built.
tsan-build: deps busybox
	@cmake -S . -B build/tsan $(CMAKE_HOSTED) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_TSAN=ON >/dev/null
	@ninja -C build/tsan -j $(JOBS) zelvo-ktest zelvo-board

tsan: tsan-build
	cd build/tsan && ctest --output-on-failure -j $(JOBS) -L parallel

# The root file system image (BusyBox on UBIFS in the board's NAND flash).
# Of the optimised tree it builds only what `make run` runs: the board, the
# image writer and the MIPS programs the image carries.
rootfs: deps busybox
	@$(RELEASE_CONFIGURE)
	@ninja -C build/release -j $(JOBS) zelvo-board zelvo-nand-image zelvo-user-programs
	@sh tools/rootfs/make_rootfs.sh build/busybox/bin/busybox build/release/tools/nand/zelvo-nand-image build/rootfs \
	  build/release/user

# The disk-and-stick board's media (sim/boards/disk-stick.board), made once
# and kept with what the box writes to them.
disks: deps
	@sh tools/disks/make_disks.sh build/disks

# `make run BOARD=FILE` boots another board file.
BOARD ?= sim/boards/rootfs-run.board
run: rootfs disks
	build/release/sim/zelvo-board --board $(BOARD)

# The AddressSanitizer tree's CTest run also runs the parallel mode's checks
# with the ThreadSanitizer tree's programs (entries NAME-tsan), and each
# benchmark briefly (entries NAME-smoke); the optimised tree is for
# `make run` and `make bench`.
test: TSAN_TREE = $(CURDIR)/build/tsan
test: tsan-build asan busybox
	cd build/asan && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	@awk '/^[0-9]+ passed, [0-9]+ failed$$/ { p += $$1; f += $$3 } END { printf "kernel: %d passed, %d failed\n", p, f }' build/asan/Testing/Temporary/LastTest.log

# The TAP network's transfers need root and namespaces; without them the
# last entry says so and is skipped.
bench: release target rootfs
	@for b in build/release/tools/bench/zelvo-bench-* build/release/sim/zelvo-interp-bench; do echo "== $$b"; $$b; done
	@echo "== build/release/sim/zelvo-boot-bench"; build/release/sim/zelvo-boot-bench build/target/zelvo.elf
	@echo "== tools/bench/tap_bench.sh"; sh tools/bench/tap_bench.sh build/release/sim/zelvo-board \
	  sim/boards/rootfs-tap.board build/rootfs/nand.img || [ $$? = 77 ]

clean:
	rm -rf build
