// The window test's entry: a QApplication on the offscreen platform around the tests. Listing
// the tests (as CTest's discovery does) needs no QApplication and makes none.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();
  }
  setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
