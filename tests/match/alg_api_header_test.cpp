// The installed C header against the library: its declarations reach the exports and its
// records are read as the library writes them. Only the header is included here (in a
// namespace of its own, so that its records do not meet the library's).
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

namespace pub {
#include "include/diro/algorithm.h"
}

TEST(AlgApiHeader, DeclarationsReachTheExports)
{
    char version[DIRO_ALGORITHM_VERSION_BYTES + 4];
    std::memset(version, 0, sizeof(version));
    EXPECT_EQ(pub::getAlgorithmVersion(version), DIRO_NV_OK);
    EXPECT_STREQ(version, "Tarsel_v_3.00.21.01");
    ASSERT_EQ(pub::ppp_param_init(0), 0u);
    uint32_t capacity = 60;
    pub::EnrolSession* s = pub::enrolStartEx(&capacity);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(capacity, 40u);
    EXPECT_EQ(s->needed, 8);
    EXPECT_EQ(s->accepted, 0);
    EXPECT_EQ(s->progress, 0u);
    pub::TemplateHandle* h = nullptr;
    EXPECT_EQ(pub::enrolGetTemplate(s, &h), DIRO_NV_OK);
    EXPECT_NE(h, nullptr);
    // A 16-bit frame is not a matching image.
    std::vector<uint8_t> px(108 * 88, 128);
    pub::AlgImageData d;
    std::memset(&d, 0, sizeof(d));
    d.data = px.data();
    d.cols = 108;
    d.rows = 88;
    d.bits = 16;
    d.channels = 1;
    d.frame_count = 1;
    d.length = 108 * 88;
    pub::QualityResult q = {};
    EXPECT_EQ(pub::enrolAddImage(s, &d, nullptr, nullptr, &q), DIRO_NV_BAD_PARAM);
    int32_t index = 0, score = 0;
    EXPECT_EQ(pub::identifyImage(&d, nullptr, &h, 1, &index, &score, &q, 0, 0, nullptr), DIRO_NV_BAD_PARAM);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(pub::enrolFinish(s), DIRO_NV_OK);
}
