// Pass-through requests on the test disk: commands with kernel buffers
// mapped or copied, executed and waited for, their errors and sense data;
// and I/O polling's budget.
#include <asm/bitops.h>
#include <zelvo/blk_iopoll.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "blk_test_disk.h"

namespace zelvo {
namespace {

using blk_test::ram_disk;

template <typename Body> void in_thread(Body body) {
  blk_test::workers_up();
  KASSERT(ktest::run_in_thread(body, 1000000, ktest::tick_once));
}

// Runs a command block with a kernel buffer; the result of blk_execute_rq.
int run_command(ram_disk* rd, const u8* cdb, void* buf, u32 len, bool write, request** out = nullptr) {
  request* rq = blk_get_request(rd->q, write ? WRITE : READ, GFP_KERNEL);
  rq->cmd_type = REQ_TYPE_BLOCK_PC;
  memcpy(rq->cmd, cdb, 10);
  rq->cmd_len = 10;
  if (len) KEXPECT_EQ(blk_rq_map_kern(rd->q, rq, buf, len, GFP_KERNEL), 0);
  int ret = blk_execute_rq(rd->q, rd->disk, rq, 0);
  if (out) *out = rq;
  else blk_put_request(rq);
  return ret;
}

KTEST(blk_exec, commands_move_data_through_mapped_and_copied_buffers) {
  in_thread([] {
    ram_disk rd(64, "pt0");
    rd.block_size = 1024;
    // A heap buffer is mapped; a buffer on the stack is always copied.
    u8* heap = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    u8 stack[64];
    const u8 inquiry[10] = {0x12, 0, 0, 0, 36};
    request* rq;
    KEXPECT_EQ(run_command(&rd, inquiry, stack, 36, false, &rq), 0);
    KEXPECT(rq->cmd_flags & IOF_COPY_USER);
    blk_put_request(rq);
    KEXPECT(memcmp(stack + 8, "ZELVO   TESTDISK", 16) == 0);
    const u8 capacity[10] = {0x25};
    KEXPECT_EQ(run_command(&rd, capacity, heap, 8, false, &rq), 0);
    KEXPECT(!(rq->cmd_flags & IOF_COPY_USER));
    blk_put_request(rq);
    static const u8 expected_capacity[8] = {0, 0, 0, 31, 0, 0, 4, 0};  // 32 blocks of 1 KiB
    KEXPECT(memcmp(heap, expected_capacity, 8) == 0);

    memset(heap, 0x3c, 2048);
    const u8 write10[10] = {0x2a, 0, 0, 0, 0, 5, 0, 0, 2};  // blocks 5-6
    KEXPECT_EQ(run_command(&rd, write10, heap, 2048, true), 0);
    KEXPECT_EQ(rd.data[5 * 1024], 0x3c);
    KEXPECT_EQ(rd.data[7 * 1024], 0);
    memset(heap, 0, 2048);
    const u8 read10[10] = {0x28, 0, 0, 0, 0, 5, 0, 0, 2};
    KEXPECT_EQ(run_command(&rd, read10, heap, 2048, false), 0);
    KEXPECT_EQ(heap[2047], 0x3c);
    const u8 unit_ready[10] = {0x00};
    KEXPECT_EQ(run_command(&rd, unit_ready, nullptr, 0, false), 0);
    kfree(heap);
  });
}

KTEST(blk_exec, failed_command_reports_eio_with_its_sense_data) {
  in_thread([] {
    ram_disk rd(64, "pt1");
    u8 sense[96] = {};
    request* rq = blk_get_request(rd.q, READ, GFP_KERNEL);
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    rq->cmd[0] = 0xff;  // no such command
    rq->sense = sense;
    KEXPECT_EQ(blk_execute_rq(rd.q, rd.disk, rq, 1), -EIO);
    KEXPECT_EQ(rq->errors, 0x02);
    KEXPECT_EQ(sense[2], 0x05);
    KEXPECT_EQ(sense[12], 0x20);
    blk_put_request(rq);
    // Without a sense buffer the call lends one and takes it back.
    const u8 past_end[10] = {0x28, 0, 0, 0, 1, 0, 0, 0, 1};
    KEXPECT_EQ(run_command(&rd, past_end, nullptr, 0, false, &rq), -EIO);
    KEXPECT(rq->sense == nullptr);
    blk_put_request(rq);
  });
}

KTEST(blk_exec, kernel_buffers_are_checked_against_the_limits) {
  in_thread([] {
    ram_disk rd(64, "pt2");
    blk_queue_max_hw_sectors(rd.q, 8);
    request* rq = blk_get_request(rd.q, READ, GFP_KERNEL);
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    u8* buf = static_cast<u8*>(kmalloc(8192, GFP_KERNEL));
    KEXPECT_EQ(blk_rq_map_kern(rd.q, rq, buf, 4097, GFP_KERNEL), -EINVAL);  // above the limit
    KEXPECT_EQ(blk_rq_map_kern(rd.q, rq, buf, 0, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(blk_rq_map_kern(rd.q, rq, nullptr, 512, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(blk_rq_map_user(rd.q, rq, nullptr, 0, 512, GFP_KERNEL), -EINVAL);
    KEXPECT_EQ(blk_rq_map_user_iov(rd.q, rq, nullptr, nullptr, 1, 512, GFP_KERNEL), -EINVAL);
    blk_put_request(rq);
    kfree(buf);
  });
}

// A poll function that always handles its whole weight keeps being called
// until the budget of one softirq run is spent; the softirq is raised again.
struct poll_state {
  int calls = 0;
  int limit = 0;  // calls after which it handles less and completes
};
poll_state polls;

int full_weight_poll(blk_iopoll* iop, int budget) {
  polls.calls++;
  if (polls.calls >= polls.limit) {
    blk_iopoll_complete(iop);
    return 0;
  }
  return budget;
}

KTEST(blk_iopoll, full_polls_run_until_the_budget_then_the_softirq_again) {
  blk_test::setup_block_layer();
  blk_iopoll_setup();
  static blk_iopoll iop;
  blk_iopoll_init(&iop, 64, full_weight_poll);
  KEXPECT(iop.state & (1u << IOPOLL_F_SCHED));  // owned until enabled
  blk_iopoll_enable(&iop);
  KEXPECT_EQ(iop.state, 0u);
  polls = {0, 6};
  KASSERT(!test_and_set_bit(IOPOLL_F_SCHED, &iop.state));
  blk_iopoll_sched(&iop);
  do_softirq();
  // 256 / 64: four calls in the first run, the rest in the re-raised one.
  KEXPECT_EQ(polls.calls, 6);
  KEXPECT_EQ(iop.state, 0u);
  blk_iopoll_disable(&iop);
  KEXPECT(iop.state & (1u << IOPOLL_F_SCHED));
}

}  // namespace
}  // namespace zelvo
