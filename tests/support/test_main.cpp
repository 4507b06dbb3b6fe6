// The main of the test programs: OpenBLAS on one thread, as the service runs it, then every test.
#include <cblas.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
