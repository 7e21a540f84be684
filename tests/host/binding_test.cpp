// The module's binding code, compiled into this test so that its look-up can be exercised
// without loading the module.
#include "platform/stub/binding.cpp"

#include <gtest/gtest.h>

namespace {

using platform::wdf::Binding;
using platform::wdf::FrameworkFunctionPointer;

// Only the addresses of these two functions are used, to tell table slots apart; neither is called
// here.
void FirstFunction() {}
void OtherFunction() {}

class BindingLookup : public ::testing::Test {
protected:
    // The binding outlives a test object, so it is detached each time; the check for nothing bound
    // before attach relies on that.
    void TearDown() override { platform::wdf::BindingDetach(); }

    static Binding Make(ULONG count, const FrameworkFunctionPointer* table)
    {
        return {sizeof(Binding), platform::wdf::kFrameworkMajorVersion, 7, count, table};
    }
};

TEST_F(BindingLookup, AnswersOnlyWhatTheHostOffers)
{
    // Slot 1 lies within the count but is null, and 3 is the first index past it. 0xFFFFFFFF
    // catches a bounds check that adds one to the index, as that sum wraps to 0.
    const FrameworkFunctionPointer table[] = {&FirstFunction, nullptr, &OtherFunction};
    const Binding binding = Make(3, table);
    int context = 0;
    ASSERT_EQ(platform::wdf::BindingAttach(&binding, &context), STATUS_SUCCESS);

    struct Case {
        ULONG index;
        FrameworkFunctionPointer expected;
    } cases[] = {
        {0, &FirstFunction}, {1, nullptr}, {2, &OtherFunction}, {3, nullptr}, {0xFFFFFFFFu, nullptr}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::wdf::BoundFunction(c.index), c.expected) << "slot " << c.index;
    EXPECT_EQ(platform::wdf::BoundContext(), &context);
}

TEST_F(BindingLookup, NothingBoundBeforeAttachAndAfterDetach)
{
    EXPECT_EQ(platform::wdf::BoundFunction(platform::wdf::FrameworkWdfDriverCreate), nullptr);
    EXPECT_EQ(platform::wdf::BoundContext(), nullptr);

    const FrameworkFunctionPointer table[] = {&FirstFunction};
    const Binding binding = Make(1, table);
    int context = 0;
    ASSERT_EQ(platform::wdf::BindingAttach(&binding, &context), STATUS_SUCCESS);
    platform::wdf::BindingDetach();
    EXPECT_EQ(platform::wdf::BoundFunction(0), nullptr);
    EXPECT_EQ(platform::wdf::BoundContext(), nullptr);
}

TEST_F(BindingLookup, EmptyTableOffersNothing)
{
    // With a null table, the count of 0 has to reject index 0 before the table is read.
    const Binding binding = Make(0, nullptr);
    ASSERT_EQ(platform::wdf::BindingAttach(&binding, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(platform::wdf::BoundFunction(0), nullptr);
}

TEST_F(BindingLookup, RefusedRecordKeepsTheBindingInPlace)
{
    const FrameworkFunctionPointer table[] = {&FirstFunction};
    const Binding good = Make(1, table);
    int context = 0;
    ASSERT_EQ(platform::wdf::BindingAttach(&good, &context), STATUS_SUCCESS);

    // Differs from the good record in its version alone and is attached with a null context. If a
    // refused attach had stored any part first, the look-ups below would show it, so the checks
    // must come before the binding is changed.
    Binding newer = good;
    newer.MajorVersion = 3;
    EXPECT_EQ(platform::wdf::BindingAttach(&newer, nullptr), STATUS_REVISION_MISMATCH);
    EXPECT_EQ(platform::wdf::BindingAttach(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(platform::wdf::BoundFunction(0), &FirstFunction);
    EXPECT_EQ(platform::wdf::BoundContext(), &context);
}

} // namespace
