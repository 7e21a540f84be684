// Stand-ins for operations that are not built yet (see match_stubs.h).
#include "algorithm/match/match_stubs.h"

#include "algorithm/preprocess/alg_image.h"

// Not implemented: the unit coverage bookkeeping is not built yet. The library has no logger,
// so the failure code is the whole report.
uint32_t updateStitching(FingerTemplate* tpl)
{
    return tpl == nullptr ? ALG_E_NULL : ALG_E_FAILED;
}
