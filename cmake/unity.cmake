# Unity builds: the kernel's sources compiled in batches, one compiler run
# per batch (for the ThreadSanitizer tree, whose compile time is mostly the
# compiler's own start-up and the kernel headers, parsed once per batch
# instead of once per file).

# Sources that cannot share a translation unit with others (names of their
# own that clash with another file's, or headers that clash with each
# other), compiled alone. A new source whose batch fails to compile for
# such a clash goes here.
set(ZELVO_UNITY_ALONE
  arch/mips/kernel/idle.cpp
  arch/mips/kernel/irq_entry_hosted.cpp
  arch/mips/kernel/process.cpp
  arch/mips/kernel/signal_calls.cpp
  arch/mips/kernel/signal_context.cpp
  arch/mips/kernel/smp.cpp
  arch/mips/kernel/unaligned.cpp
  arch/mips/lib/memchr_inv.cpp
  arch/mips/lib/memset.cpp
  arch/mips/mm/c-r4k.cpp
  arch/mips/mm/init.cpp
  arch/mips/mm/tlbex.cpp
  arch/mips/vodedav/bchip.cpp
  arch/mips/vodedav/mappings.cpp
  arch/mips/vodedav/sysfs.cpp
  block/blk_submit.cpp
  block/cfq/cfq_iosched.cpp
  block/partition_generic.cpp
  crypto/ablkcipher.cpp
  crypto/aead.cpp
  crypto/blkcipher.cpp
  crypto/crc32c.cpp
  crypto/ctr.cpp
  crypto/deflate.cpp
  crypto/ecb.cpp
  crypto/hmac.cpp
  crypto/lzo.cpp
  crypto/seqiv.cpp
  crypto/shash.cpp
  drivers/ata/libata-scsi.cpp
  drivers/ata/libata-sff.cpp
  drivers/ata/libata-transport.cpp
  drivers/ata/sata_vodedav.cpp
  drivers/base/devtmpfs.cpp
  drivers/base/driver.cpp
  drivers/char/mem.cpp
  drivers/mtd/chips/cfi_amdstd_ops.cpp
  drivers/mtd/chips/cfi_amdstd_panic.cpp
  drivers/mtd/chips/cfi_cmdset_0001.cpp
  drivers/mtd/chips/cfi_cmdset_0002.cpp
  drivers/mtd/chips/cfi_cmdset_0020.cpp
  drivers/mtd/chips/cfi_intelext_chip.cpp
  drivers/mtd/chips/cfi_intelext_ops.cpp
  drivers/mtd/chips/cfi_probe.cpp
  drivers/mtd/chips/cfi_util.cpp
  drivers/mtd/chips/gen_probe.cpp
  drivers/mtd/chips/jedec_probe.cpp
  drivers/mtd/nand/nand_base.cpp
  drivers/mtd/nand/nand_bbt.cpp
  drivers/mtd/nand/nand_ids.cpp
  drivers/mtd/nand/nand_io.cpp
  drivers/mtd/nand/nand_ops.cpp
  drivers/mtd/nand/srvtnand_bbt.cpp
  drivers/mtd/nand/srvtnand_ctrl.cpp
  drivers/mtd/nand/srvtnand_drv.cpp
  drivers/mtd/nand/srvtnand_mtd.cpp
  drivers/net/svtemac.cpp
  drivers/net/svtemac_probe.cpp
  drivers/pci/quirks.cpp
  drivers/scsi/sd.cpp
  drivers/scsi/sd_sysfs.cpp
  drivers/tty/serial/serial_core_pm.cpp
  drivers/tty/tty_io.cpp
  drivers/tty/vt/vt.cpp
  drivers/tty/vt/vt_ioctl.cpp
  drivers/usb/core/file.cpp
  drivers/usb/mass-storage/transport.cpp
  drivers/usb/mass-storage/usb.cpp
  fs/../drivers/tty/../base/../../fs/sysfs/sysfs.h
  fs/aio.cpp
  fs/aio_calls.cpp
  fs/anon_inodes.cpp
  fs/attr.cpp
  fs/autofs/inode.cpp
  fs/autofs/waitq.cpp
  fs/bad_inode.cpp
  fs/binfmt_elf.cpp
  fs/buffer_page.cpp
  fs/busybox_test.cpp
  fs/devpts/inode.cpp
  fs/drop_caches_slab.cpp
  fs/ext4/extents_insert.cpp
  fs/ext4/extents_remove.cpp
  fs/ext4/extents_write.cpp
  fs/ext4/inode_goal.cpp
  fs/ext4/mballoc_buddy.cpp
  fs/ext4/mballoc_caches.cpp
  fs/ext4/mballoc_free.cpp
  fs/fat/inode.cpp
  fs/fuse/inode.cpp
  fs/jbd2/recovery.cpp
  fs/pipe_test.cpp
  fs/proc/base.h
  fs/proc/fd.cpp
  fs/proc/legacy.cpp
  fs/proc/proc_sysctl.cpp
  fs/proc/self.cpp
  fs/proc/task_mmu.cpp
  fs/ramfs/inode.cpp
  fs/splice.cpp
  fs/sysfs/file.cpp
  fs/ubifs/lpt.cpp
  fs/ubifs/lpt_commit.cpp
  fs/ubifs/scan.cpp
  fs/ubifs/super.cpp
  fs/ubifs/tnc_change.cpp
  fs/ubifs/tnc_commit.cpp
  ipc/ipc_sysctl.cpp
  ipc/syscall.cpp
  kernel/exit.cpp
  kernel/futex_pi.cpp
  kernel/futex_robust_test.cpp
  kernel/futex_test.cpp
  kernel/irq/proc_dirs.cpp
  kernel/kmod.cpp
  kernel/ktest/ktest_cpu_test.cpp
  kernel/module/kallsyms.cpp
  kernel/module/layout.cpp
  kernel/module/main.cpp
  kernel/pid.cpp
  kernel/rcu/srcu_test.cpp
  kernel/rcu/tree_gp.cpp
  kernel/sched/active_balance_test.cpp
  kernel/sched/balance_test.cpp
  kernel/sched/cputime.cpp
  kernel/sched/migration_test.cpp
  kernel/sched/rt_bandwidth.cpp
  kernel/signal_stop.cpp
  kernel/sys_info.cpp
  kernel/sysctl_binary.cpp
  kernel/time/tick_sched.cpp
  kernel/time/timekeeping_read.cpp
  kernel/workqueue_threads_test.cpp
  lib/md5.cpp
  lib/zlib_inflate.cpp
  mm/mmap.cpp
  mm/mmap_region.cpp
  mm/mremap.cpp
  mm/percpu_layout.cpp
  mm/stress_test.cpp
  mm/vmap_area.cpp
  mm/vmscan.cpp
  mm/vmscan_kswapd.cpp
  mm/vmscan_shrinker.cpp
  mm/vmstat_show.cpp
  mm/zsmalloc.cpp
  net/core/dev_xmit.cpp
  net/ipv4/fib_netlink.cpp
  net/ipv4/inet_diag_bc.cpp
  net/ipv4/inet_hashtables.cpp
  net/ipv4/ip_output.cpp
  net/ipv4/raw.cpp
  net/packet/af_packet.cpp
  net/xfrm/xfrm_policy_hash.cpp
)

# Kernel tests compiled alone: helpers of their own (in anonymous
# namespaces) named as another test's, or headers that clash.
include(${CMAKE_CURRENT_LIST_DIR}/unity_alone_tests.cmake)
list(APPEND ZELVO_UNITY_ALONE ${ZELVO_UNITY_ALONE_TESTS})

# Replaces the source list in out by batches: each run of 24 sources of one
# directory forms one batch, less the sources compiled alone, which split
# it. A batch is a generated file including its sources in list order, and
# batches and the sources alone keep the list's order: the initcalls' order
# within a level follows the order of the objects. Generated sources (the embedded images)
# are data, compiled alone.
function(zelvo_unity_sources name out)
  get_filename_component(root ${ZELVO_ROOT} ABSOLUTE)
  set(result)
  set(run)
  set(index 0)
  set(made 0)
  macro(flush_run)
    if(run)
      set(content "")
      foreach(r ${run})
        string(APPEND content "#include \"${r}\"\n")
      endforeach()
      set(file ${CMAKE_BINARY_DIR}/unity/${name}_${made}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      foreach(r ${run})
        set_property(GLOBAL PROPERTY ZELVO_UNITY_BATCH_${r} ${file})
      endforeach()
      list(APPEND result ${file})
      math(EXPR made "${made} + 1")
      set(run)
    endif()
  endmacro()
  set(last_dir "")
  foreach(s ${${out}})
    set(alone ON)
    if(s MATCHES "\\.cpp$")
      # Batches never span directories, so that a file added or removed
      # regroups only its own directory's batches.
      get_filename_component(dir ${s} DIRECTORY)
      if(NOT dir STREQUAL last_dir)
        set(index 0)
        set(last_batch -1)
        set(last_dir ${dir})
      endif()
      math(EXPR batch "${index} / 24")
      math(EXPR index "${index} + 1")
      if(NOT batch EQUAL last_batch)
        flush_run()
        set(last_batch ${batch})
      endif()
      file(RELATIVE_PATH rel ${root} ${s})
      string(FIND ${s} ${CMAKE_BINARY_DIR}/ in_build)
      if(NOT rel IN_LIST ZELVO_UNITY_ALONE AND NOT in_build EQUAL 0)
        set(alone OFF)
      endif()
    endif()
    if(alone)
      flush_run()
      list(APPEND result ${s})
    else()
      list(APPEND run ${s})
    endif()
  endforeach()
  flush_run()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Compile options for some kernel sources only (the fuzzers' coverage
# instrumentation of the code they drive): set on the batch that holds each
# source, or on the source where it is compiled alone.
#   zelvo_kernel_source_options(OPTION FILE...)
function(zelvo_kernel_source_options option)
  set(files)
  foreach(f ${ARGN})
    get_filename_component(abs ${f} ABSOLUTE)
    get_property(batch GLOBAL PROPERTY ZELVO_UNITY_BATCH_${abs})
    if(batch)
      list(APPEND files ${batch})
    else()
      list(APPEND files ${abs})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES files)
  set_source_files_properties(${files} TARGET_DIRECTORY zelvo_kernel PROPERTIES COMPILE_OPTIONS ${option})
endfunction()
