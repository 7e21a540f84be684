// A logic context of an F-series chip of preset 0 (108 x 88 pixels) for the tests of the logic's
// enclave call sites, with an untouched frame as its image base, and what goes with it: the frame,
// the library's own calibration data for it, a base file holding them and a fixture that leaves
// the trusted side, the preprocessing and the base file as it found them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/File.h"
#include "driver/Common/Log.h"
#include "driver/Common/Sgx/AlgModuleUnify.h"
#include "driver/Common/Sgx/DiroDataProcessUnify.h"
#include "driver/Contract/Enviroment.h"
#include "driver/DIRO/FingerPrint/FpData.h"
#include "driver/DIRO/IoStub.h"
#include "driver/DIRO/Logic/LogicImpl.h"
#include "driver/DIRO/Logic/LogicList.h"
#include "platform/endian.h"
#include "support/temp_root.h"

namespace diro::test::logic_f {

using Bytes = std::vector<BYTE>;

inline constexpr UINT8 kWidth = 108, kHeight = 88;
inline constexpr UINT32 kPixels = UINT32{kWidth} * kHeight;
inline constexpr UINT32 kImageBytes = kPixels * 2;
inline constexpr UINT32 kNavBytes = 108 * 14 * 2;
inline constexpr UINT32 kFdtBytes = 24;
inline constexpr UINT32 kOtpBytes = 32;
inline constexpr UINT32 kCalidataBytes = 140464;

inline const Property kProperty = {0,   1,  LOGIC_TYPE_F_SERIES, "test chip", 0x2202, kWidth, kHeight,
                                   108, 14, kFdtBytes,           kOtpBytes,   0};

// An untouched frame of the sensor: 3000 with a small fixed pattern.
inline Bytes F0()
{
    Bytes image(kImageBytes);
    for (UINT32 i = 0; i < kPixels; ++i)
        platform::StoreLe16(image.data() + 2 * i, static_cast<UINT16>(3000 + (i * 37) % 7));
    return image;
}

inline Bytes Filled(UINT32 size, BYTE first)
{
    Bytes b(size);
    for (UINT32 i = 0; i < size; ++i)
        b[i] = static_cast<BYTE>(first + i * 3);
    return b;
}

// The library's calibration data after a set-up on F0, made by the twins themselves.
inline Bytes LibraryCalidata()
{
    Bytes record(kPreprocessInitRecordLength, 0);
    platform::StoreLe32(record.data() + kPreprocessInitRowsOffset, kHeight);
    platform::StoreLe32(record.data() + kPreprocessInitColsOffset, kWidth);
    Bytes base = F0();
    Bytes blob(kCalidataBytes);
    const bool made =
        PppParamInit(0) == 0 && PreprocessInitCalidata() == 0 &&
        PreprocessorInit(record.data(), kPreprocessInitRecordLength, base.data(), kImageBytes) == 0 &&
        PreprocessSaveCalidata(blob.data(), kCalidataBytes) == 0;
    PreprocessorExit();
    EXPECT_TRUE(made);
    return blob;
}

// A base file of the sensor with the OTP, F0 as its image base and the calibration data.
inline void SaveBaseFile(const Bytes& otp, const Bytes& calidata)
{
    const Bytes fdt = Filled(kFdtBytes, 0x11), nav = Filled(kNavBytes, 0x22), image = F0();
    BaseData data = {{{const_cast<BYTE*>(otp.data()), kOtpBytes},
                      {const_cast<BYTE*>(fdt.data()), kFdtBytes},
                      {const_cast<BYTE*>(nav.data()), kNavBytes},
                      {const_cast<BYTE*>(image.data()), kImageBytes},
                      {const_cast<BYTE*>(calidata.data()), static_cast<UINT32>(calidata.size())}}};
    ASSERT_TRUE(SaveBaseToFile(&data));
}

// The context (NULL when its creation failed) with a valid OTP and F0 as its image base; freed
// with the object.
class Context {
public:
    explicit Context(const Bytes& otp = Filled(kOtpBytes, 0x40))
    {
        fingerPrint_ = DefaultFingerPrint;
        fingerPrint_.property = &kProperty;
        LogicCreateParam param = {nullptr, nullptr, &gFSeriesLogic, nullptr, nullptr, &fingerPrint_, nullptr};
        context = _LogicCreateContext(sizeof(LogicContext), &param);
        if (context == nullptr) return;
        context->isOtpValid = 1;
        std::memcpy(context->otp, otp.data(), kOtpBytes);
        const Bytes f0 = F0();
        std::memcpy(context->imageBase, f0.data(), kImageBytes);
    }
    ~Context()
    {
        if (context != nullptr) LogicFreeContext(context);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    LogicContext* context = nullptr;

private:
    FingerPrint fingerPrint_{};
};

// A root of its own, the main log, the display off (so that no set-up writes the base file) and
// the base file's folder.
class Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLog_ = gLogContext;
        gLogContext = &gDefaultLogContext;
        savedEnviroment_ = gEnviroment;
        gEnviroment.IsScreenOn = 0;
        ASSERT_TRUE(CreateMultiDirectoryW(u"C:\\ProgramData\\Narvex\\narvex.dat"));
    }
    void TearDown() override
    {
        ReleaseTEEParam();
        PreprocessorExit();
        DeleteBaseFile();
        gEnviroment = savedEnviroment_;
        gLogContext = savedLog_;
    }

    TempRoot root_;

private:
    LogContext* savedLog_ = nullptr;
    Enviroment savedEnviroment_{};
};

} // namespace diro::test::logic_f
