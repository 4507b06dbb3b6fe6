#include "base/usable_cores.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace ostrivane {
namespace {

// A process bound to one core (as taskset or a unit's CPUAffinity= binds it) counts one, however
// many the machine has.
TEST(UsableCoresTest, CountsTheCoresOfTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
}

}  // namespace
}  // namespace ostrivane
