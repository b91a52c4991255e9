// The end-to-end program's own entry: it moves into private namespaces before any test runs,
// so every invocation (ctest runs one per test) gets fresh ones.
#include <gtest/gtest.h>

#include "support/private_ns.h"

int main(int argc, char** argv) {
  mhaven::testing::ReexecInPrivateNamespaces(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
