// The main of every test binary: gives the run private XDG folders before any
// test (or static initialiser of a test) asks the port layer for a folder.
#include <gtest/gtest.h>

namespace testenv {
void InitTestRoot();
void RemoveTestRoot();
}  // namespace testenv

int main(int argc, char** argv) {
  testenv::InitTestRoot();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  testenv::RemoveTestRoot();
  return rc;
}
