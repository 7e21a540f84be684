// Stand-ins for the template exports that the packed template format and the template study
// provide later. Each refuses with the failure of its interface; the library has no logger, so
// the status is the whole report ("not implemented").
#include "algorithm/match/alg_api.h"

#include "algorithm/match/finger_template.h"

extern "C" {

// Not implemented: frees the kept probe as the study always does, studies nothing.
uint32_t templateStudy(uint32_t* nUpdate)
{
    AlgLastIdentify* last = algLastIdentify();
    if (last->probe != nullptr) freeFeatureUnit(&last->probe);
    if (nUpdate == nullptr) return NV_BAD_PARAM;
    *nUpdate = 0;
    return NV_FAILED;
}

// Not implemented: no packed form, size 0.
uint32_t templateGetPackedSize(TemplateHandle* /*handle*/)
{
    return 0;
}

// Not implemented: the writer fails.
uint32_t templatePack(TemplateHandle* handle, uint8_t* buffer)
{
    if (handle == nullptr || handle->tpl == nullptr || buffer == nullptr) return NV_BAD_PARAM;
    return NV_FAILED;
}

// Not implemented: nothing is read.
uint32_t templateUnPack(const uint8_t* data, int32_t length, uint32_t* /*maxCapacity*/,
                        TemplateHandle** handle)
{
    if (data == nullptr || handle == nullptr || length == 0) return NV_BAD_PARAM;
    return NV_FAILED;
}

} // extern "C"
