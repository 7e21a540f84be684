// Pieces the start-up tests of the loader share: a logic of their own that makes an empty context
// and takes no events, a recorder of the statuses the loader reports, and a load that returns the
// last of them.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "driver/DIRO/DevLoaderImpl.h"
#include "driver/DIRO/Logic/LogicImpl.h"

namespace diro::test {

inline LogicContext* EmptyLogicCreate(LogicCreateParam*)
{
    return new LogicContext{};
}

inline void EmptyLogicFree(LogicContext* context)
{
    delete context;
}

inline const McuEvents kNoLogicEvents = {};
inline const Logic kEmptyLogic = {EmptyLogicCreate, EmptyLogicFree, nullptr, &kNoLogicEvents};

// The empty logic, whatever the type asked.
inline const Logic* GetEmptyLogic(UINT32)
{
    return &kEmptyLogic;
}

// Appends each status to the std::vector<DevLoaderStatus> behind `context`.
inline void RecordLoaderStatus(DevLoaderStatus* status, PVOID context)
{
    static_cast<std::vector<DevLoaderStatus>*>(context)->push_back(*status);
}

// Runs the MCU loader on `env`; the last status it reported (it must report one).
inline DevLoaderStatus LoadToLastStatus(DevLoaderEnv* env)
{
    std::vector<DevLoaderStatus> all;
    gMcuDevLoader.Load(env, RecordLoaderStatus, &all);
    EXPECT_FALSE(all.empty());
    return all.empty() ? DevLoaderStatus{} : all.back();
}

} // namespace diro::test
