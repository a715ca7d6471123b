#include "fiber.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board.h"
#include "scheduler.h"

namespace sim {
namespace {

constexpr size_t kStack = 64 * 1024;

struct Stack {
  std::unique_ptr<uint8_t[]> mem{new uint8_t[kStack]};
  uintptr_t top() const { return reinterpret_cast<uintptr_t>(mem.get() + kStack) & ~uintptr_t{15}; }
};

struct PingPong {
  Context main;
  std::unique_ptr<Context> a, b;
  std::vector<int> trace;
};

TEST(Context, SwitchesBackAndForthKeepingLocalState) {
  static PingPong p;
  p.trace.clear();
  Stack sa, sb;
  p.a = std::make_unique<Context>(sa.mem.get(), kStack, sa.top(), [](void*) {
    int local = 10;
    for (int i = 0; i < 3; ++i) {
      p.trace.push_back(local++);
      Context::switch_to(*p.a, *p.b);
    }
    Context::switch_to(*p.a, p.main);
  }, nullptr);
  p.b = std::make_unique<Context>(sb.mem.get(), kStack, sb.top(), [](void*) {
    int local = 20;
    for (;;) {
      p.trace.push_back(local++);
      Context::switch_to(*p.b, *p.a);
    }
  }, nullptr);
  Context::switch_to(p.main, *p.a);
  EXPECT_EQ(p.trace, (std::vector<int>{10, 20, 11, 21, 12, 22}));
}

// Two CPUs that each count their check points: the scheduler interleaves
// them in turns, deterministically for a seed, until both are done.
struct TwoCpus {
  Cpu cpus[2];
  Clock clock{400000000, Clock::Mode::kVirtual};
  std::unique_ptr<Scheduler> sched;
  Context main;
  std::unique_ptr<Context> ctx[2];
  std::vector<int> order;
  int finished = 0;
};

TwoCpus* g_two;

std::vector<int> interleave(uint64_t seed) {
  TwoCpus t;
  g_two = &t;
  t.sched = std::make_unique<Scheduler>(t.cpus, t.clock, seed);
  Stack s[2];
  for (int i = 0; i < 2; ++i) {
    t.ctx[i] = std::make_unique<Context>(s[i].mem.get(), kStack, s[i].top(), [](void* arg) {
      int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
      for (int n = 0; n < 400; ++n) {
        g_two->order.push_back(me);
        g_two->sched->checkpoint();
      }
      g_two->cpus[me].state = CpuState::kDormant;
      if (++g_two->finished == 2) Context::switch_to(*g_two->ctx[me], g_two->main);
      g_two->sched->switch_to(1 - me);
    }, reinterpret_cast<void*>(intptr_t{i}));
    t.cpus[i].reset(i);
    t.cpus[i].state = CpuState::kRunning;
    t.cpus[i].context = t.ctx[i].get();
  }
  Context::switch_to(t.main, *t.ctx[0]);
  EXPECT_EQ(t.clock.cycles(), 800 * Scheduler::kCheckpointCycles);
  return t.order;
}

TEST(Scheduler, InterleavesTwoCpusReproduciblyPerSeed) {
  std::vector<int> a = interleave(7), again = interleave(7), other = interleave(8);
  ASSERT_EQ(a.size(), 800u);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
  int switches = 0;
  for (size_t i = 1; i < a.size(); ++i) switches += a[i] != a[i - 1];
  EXPECT_GT(switches, 4);  // both made progress in turns, not one after the other
}

TEST(Clock, WaitingSkipsToTheNextEventInVirtualTime) {
  Clock c(400000000, Clock::Mode::kVirtual);
  std::vector<int> fired;
  c.at(1000, [&] { fired.push_back(2); });
  c.at(500, [&] { fired.push_back(1); });
  c.spend(100);
  EXPECT_EQ(c.run_due_events(), 0);
  EXPECT_TRUE(c.skip_to_next_event());
  EXPECT_EQ(c.cycles(), 500u);
  EXPECT_TRUE(c.skip_to_next_event());
  EXPECT_EQ(c.cycles(), 1000u);
  EXPECT_FALSE(c.skip_to_next_event());
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace sim
