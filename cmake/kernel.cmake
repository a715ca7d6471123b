# Collects the kernel world's sources from every directory and compiles them
# with the kernel's flags: no host headers, no C++ library, no exceptions.

set(ZELVO_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                OUTPUT_VARIABLE ZELVO_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

# Every kernel translation unit: only the compiler's freestanding headers and
# the kernel's own. Including <stdio.h> or any libc/libstdc++ header fails.
set(ZELVO_KERNEL_FLAGS
  -nostdinc -isystem ${ZELVO_CLANG_RESOURCE_DIR}/include
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -Wall -Wextra -Werror -Wshorten-64-to-32 -Wno-unused-parameter)
# File names in messages (warnings, bugs) are relative to the tree, as
# written in sources and in headers reached through ZELVO_ROOT.
get_filename_component(ZELVO_TREE ${ZELVO_ROOT} ABSOLUTE)
list(APPEND ZELVO_KERNEL_FLAGS -fmacro-prefix-map=${ZELVO_ROOT}/= -fmacro-prefix-map=${ZELVO_TREE}/=)
set(ZELVO_KERNEL_INCLUDES ${ZELVO_ROOT}/include ${ZELVO_ROOT}/arch/mips/include ${CMAKE_BINARY_DIR}/include)

if(ZELVO_TARGET)
  list(APPEND ZELVO_KERNEL_FLAGS -march=mips32 -mabi=32 -msoft-float -mno-abicalls -fno-pic -G0 -O2)
  set(ZELVO_KERNEL_DEFS ZELVO_TARGET=1)
else()
  # dump_stack walks the native frames of the hosted kernel by their frame
  # pointers, which the optimised build would otherwise leave out.
  list(APPEND ZELVO_KERNEL_FLAGS -fno-omit-frame-pointer)
  set(ZELVO_KERNEL_DEFS ZELVO_HOSTED=1)
endif()

define_property(GLOBAL PROPERTY ZELVO_KERNEL_SOURCES BRIEF_DOCS "kernel sources" FULL_DOCS "kernel sources")
define_property(GLOBAL PROPERTY ZELVO_KERNEL_TESTS BRIEF_DOCS "kernel tests" FULL_DOCS "kernel tests")
define_property(GLOBAL PROPERTY ZELVO_TARGET_TEST_SOURCES BRIEF_DOCS "test image glue" FULL_DOCS "test image glue")

function(zelvo_add_to property)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY ${property} ${abs})
  endforeach()
endfunction()

# Kernel sources compiled in both builds.
function(zelvo_kernel_sources)
  zelvo_add_to(ZELVO_KERNEL_SOURCES ${ARGN})
endfunction()

# Kernel sources of one build only: the hosted side of the seam, or the
# target's assembly and low-level glue (kept in arch/mips).
function(zelvo_hosted_sources)
  if(NOT ZELVO_TARGET)
    zelvo_add_to(ZELVO_KERNEL_SOURCES ${ARGN})
  endif()
endfunction()
function(zelvo_target_sources)
  if(ZELVO_TARGET)
    zelvo_add_to(ZELVO_KERNEL_SOURCES ${ARGN})
  endif()
endfunction()

# Kernel-world tests, linked into the hosted test runner and, for the suites
# the target test image runs, into that image.
function(zelvo_kernel_tests)
  zelvo_add_to(ZELVO_KERNEL_TESTS ${ARGN})
endfunction()

# The test image's own glue (target build only).
function(zelvo_target_test_sources)
  if(ZELVO_TARGET)
    zelvo_add_to(ZELVO_TARGET_TEST_SOURCES ${ARGN})
  endif()
endfunction()

function(zelvo_kernel_world target)
  target_compile_options(${target} PRIVATE ${ZELVO_KERNEL_FLAGS})
  target_compile_definitions(${target} PRIVATE ${ZELVO_KERNEL_DEFS})
  target_include_directories(${target} PRIVATE ${ZELVO_KERNEL_INCLUDES})
endfunction()

function(zelvo_finish_kernel)
  string(TIMESTAMP build_date "%a %b %d %H:%M:%S UTC %Y" UTC)
  execute_process(COMMAND id -un OUTPUT_VARIABLE build_user OUTPUT_STRIP_TRAILING_WHITESPACE)
  cmake_host_system_information(RESULT build_host QUERY HOSTNAME)
  configure_file(${ZELVO_ROOT}/include/zelvo/compile.h.in ${CMAKE_BINARY_DIR}/include/generated/compile.h)

  get_property(sources GLOBAL PROPERTY ZELVO_KERNEL_SOURCES)
  if(ZELVO_UNITY)
    zelvo_unity_sources(kernel sources)
  endif()
  add_library(zelvo_kernel OBJECT ${sources})
  zelvo_kernel_world(zelvo_kernel)

  get_property(tests GLOBAL PROPERTY ZELVO_KERNEL_TESTS)
  if(ZELVO_TARGET)
    zelvo_target_tests(tests)
    get_property(glue GLOBAL PROPERTY ZELVO_TARGET_TEST_SOURCES)
    list(APPEND tests ${glue})
  endif()
  if(ZELVO_TSAN)
    zelvo_tsan_tests(tests)
  endif()
  if(ZELVO_UNITY)
    zelvo_unity_sources(kernel_tests tests)
  endif()
  add_library(zelvo_kernel_tests OBJECT ${tests})
  zelvo_kernel_world(zelvo_kernel_tests)
  if(NOT ZELVO_TARGET)
    # The same objects as an archive, for the fuzzers and capture tools: the
    # linker takes only the test framework and the helpers they call, not
    # every suite and embedded program (each program ~110 MB instead of
    # ~345 MB under the sanitizers).
    add_library(zelvo_kernel_test_helpers STATIC $<TARGET_OBJECTS:zelvo_kernel_tests>)
  endif()
endfunction()

# The suites that run kernel code on both CPUs at once (memory stress, RCU,
# workqueues, futexes, load balancing and migration, cross-CPU calls, pipes,
# signals, fragment queues), which the parallel mode's checks run.
set(ZELVO_BOTH_CPU_SUITES mm_stress rcu srcu workqueue workqueue_threads futex futex_pi futex_robust
    sched_balance sched_migration smp_boot smp_call smpboot ktest_cpu cpu_up percpu_counter pipe signal inet_frag_queue)

# The ThreadSanitizer tree runs only the parallel mode's checks, so its test
# runner carries only their suites (those above and BusyBox's) with the
# framework, its helpers and the embedded images (143 of 622 test sources).
function(zelvo_tsan_tests out)
  string(REPLACE ";" "|" suites "${ZELVO_BOTH_CPU_SUITES};busybox")
  get_filename_component(root ${ZELVO_ROOT} ABSOLUTE)
  set(keep)
  foreach(t ${${out}})
    file(RELATIVE_PATH rel ${root} ${t})
    if(NOT rel MATCHES "_test\\.cpp$" OR rel MATCHES "^(${ZELVO_TARGET_TEST_HELPERS})\\.cpp$")
      list(APPEND keep ${t})
    else()
      file(STRINGS ${t} runs_suite REGEX "^KTEST\\((${suites}),")
      if(runs_suite)
        list(APPEND keep ${t})
      endif()
    endif()
  endforeach()
  set(${out} ${keep} PARENT_SCOPE)
endfunction()

# The tests of the target test image: the suites of the library, the
# memory core, the scheduler and locking, the VFS and the module loader,
# with the framework, the test memory set-up and the check of the kernel's
# own address space. The image carries the MIPS test programs, so suites
# that run them come along. Tests of the hosted runner's devices and of a
# second CPU started by hand stay with the hosted runner.
set(ZELVO_TARGET_TEST_DIRS "lib|mm|fs|kernel/sched|kernel/locking|kernel/module")
set(ZELVO_TARGET_TEST_HELPERS "kernel/ktest/ktest|kernel/ktest/shuffle|kernel/ktest/leaks|mm/ktest_memory_test|mm/mm_init_mm_test|kernel/printk/ktest_log_test")
set(ZELVO_HOSTED_ONLY_TESTS "lib/(eeprom_93cx6|iomap)|mm/(memory_fault|swapfile|swap_pressure|vm_obsolete_files|vm_dirty_bytes)|kernel/locking/(mutex|rwsem|semaphore)|\
fs/(busybox|coredump|exec|aio|namespace_calls|user_calls|fd_lifetimes|locks|xattr|ktest_user|splice|namei_rcu)")
# The MIPS programs those suites run, embedded into the test image.
set(ZELVO_TARGET_PROGRAMS block_dump core_misc mm_file_advice module_native shm_tmpfs vfs_calls)
function(zelvo_target_tests out)
  set(keep)
  get_filename_component(root ${ZELVO_ROOT} ABSOLUTE)
  foreach(t ${${out}})
    file(RELATIVE_PATH rel ${root} ${t})
    if((rel MATCHES "^(${ZELVO_TARGET_TEST_DIRS})/[^/]*_test\\.cpp$" OR
        rel MATCHES "^(${ZELVO_TARGET_TEST_HELPERS})\\.cpp$") AND
       NOT rel MATCHES "^(${ZELVO_HOSTED_ONLY_TESTS})_test\\.cpp$")
      # BusyBox is fetched for the hosted runner only.
      file(STRINGS ${t} runs_busybox REGEX "#include .*ktest_busybox\\.h")
      if(NOT runs_busybox)
        list(APPEND keep ${t})
      endif()
    endif()
  endforeach()
  set(${out} ${keep} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/compression_libs.cmake)

# The target image: the kernel's objects, zlib and LZO (see
# compression_libs.cmake) and the symbol table built from them by
# tools/kallsyms (a host program, built here with the host's compiler),
# linked by cmake/link_image.cmake.
function(zelvo_link_image)
  set(lds ${ZELVO_ROOT}/arch/mips/kernel/zelvo.lds)
  set(gen ${CMAKE_BINARY_DIR}/kallsyms-gen)
  set(gen_src ${ZELVO_ROOT}/tools/kallsyms/kallsyms.cpp)
  add_custom_command(OUTPUT ${gen}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 ${gen_src} -o ${gen}
    DEPENDS ${gen_src} ${ZELVO_ROOT}/tools/kallsyms/kernel_style_name.h COMMENT "Building the kallsyms tool" VERBATIM)
  zelvo_compression_libs()
  set(objects ${CMAKE_BINARY_DIR}/zelvo_objects.rsp)
  set(all_objects $<TARGET_OBJECTS:zelvo_kernel> $<TARGET_OBJECTS:zelvo_zlib> $<TARGET_OBJECTS:zelvo_lzo>)
  file(GENERATE OUTPUT ${objects} CONTENT "$<JOIN:${all_objects},\n>\n")
  find_program(ZELVO_NM NAMES llvm-nm REQUIRED)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/zelvo.elf
    COMMAND ${CMAKE_COMMAND} -DOBJECTS=${objects} -DLDS=${lds} -DLINKER=${CMAKE_LINKER} -DNM=${ZELVO_NM}
            -DCC=${CMAKE_C_COMPILER} -DGEN=${gen} -DOUT=${CMAKE_BINARY_DIR}/zelvo.elf
            -DWORK=${CMAKE_BINARY_DIR}/kallsyms -P ${ZELVO_ROOT}/cmake/link_image.cmake
    DEPENDS zelvo_kernel zelvo_zlib zelvo_lzo ${all_objects} ${objects} ${gen} ${lds} ${ZELVO_ROOT}/cmake/link_image.cmake
    COMMENT "Linking zelvo.elf with its symbol table" VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(zelvo_image ALL DEPENDS ${CMAKE_BINARY_DIR}/zelvo.elf)

  # The test image: the same objects with the kernel tests, which start
  # where the kernel would start itself.
  set(test_objects ${CMAKE_BINARY_DIR}/zelvo_ktest_objects.rsp)
  set(all_test_objects ${all_objects} $<TARGET_OBJECTS:zelvo_kernel_tests>)
  file(GENERATE OUTPUT ${test_objects} CONTENT "--wrap=start_kernel\n$<JOIN:${all_test_objects},\n>\n")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/zelvo-ktest.elf
    COMMAND ${CMAKE_COMMAND} -DOBJECTS=${test_objects} -DLDS=${lds} -DLINKER=${CMAKE_LINKER} -DNM=${ZELVO_NM}
            -DCC=${CMAKE_C_COMPILER} -DGEN=${gen} -DOUT=${CMAKE_BINARY_DIR}/zelvo-ktest.elf
            -DWORK=${CMAKE_BINARY_DIR}/kallsyms-ktest -P ${ZELVO_ROOT}/cmake/link_image.cmake
    DEPENDS zelvo_kernel zelvo_kernel_tests zelvo_zlib zelvo_lzo ${all_test_objects} ${test_objects} ${gen} ${lds}
            ${ZELVO_ROOT}/cmake/link_image.cmake
    COMMENT "Linking zelvo-ktest.elf with its symbol table" VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(zelvo_ktest_image ALL DEPENDS ${CMAKE_BINARY_DIR}/zelvo-ktest.elf)
endfunction()

# Adds every source of a directory: *_test.cpp files as kernel tests,
# *_hosted.cpp and *_target.cpp files to their one build, and the other *.cpp
# files as kernel sources of both builds. New files need no edit here.
function(zelvo_kernel_directory dir)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  foreach(kind test hosted target)
    set(${kind} ${all})
    list(FILTER ${kind} INCLUDE REGEX "_${kind}\\.cpp$")
    list(FILTER all EXCLUDE REGEX "_${kind}\\.cpp$")
  endforeach()
  zelvo_kernel_sources(${all})
  zelvo_kernel_tests(${test})
  zelvo_hosted_sources(${hosted})
  zelvo_target_sources(${target})
endfunction()
