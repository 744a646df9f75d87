// The main of every test program: a peer that hangs up must show up as a
// failed write in the test, never as a signal that ends the whole program.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
