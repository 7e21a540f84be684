// Test main: every test gets its own DIRO_ROOT (see TempRoot) and the sped-up clock.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
