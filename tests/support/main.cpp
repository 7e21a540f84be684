// Test main: every test process runs under its own DIRO_ROOT (ctest starts each test as a process
// of its own), removed when the process ends.
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_root.h"

namespace {

class DiroRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override { root_ = std::make_unique<diro::test::TempRoot>(); }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<diro::test::TempRoot> root_;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DiroRootEnvironment);
    return RUN_ALL_TESTS();
}
