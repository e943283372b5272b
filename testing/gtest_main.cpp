// main of the test programs: GoogleTest's, with the result handed to
// tools/wine-run (see test_result.hpp).
#include <gtest/gtest.h>

#include "test_result.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return kztest::report_result(RUN_ALL_TESTS());
}
