// Pieces the start-up tests of the loader share: a logic of their own that makes an empty context
// and takes no events, and a recorder of the statuses the loader reports.
#pragma once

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

} // namespace diro::test
