// Stand-ins for operations that are not built yet (see relation_graph_stub.h).
#include "algorithm/match/relation_graph_stub.h"

// Not implemented: the relation graph closure is not built yet. The library has no logger, so
// the result is the whole report: no relation was derived.
int32_t closeRelationGraph(FingerTemplate* /*tpl*/, RelationRecord* /*row*/)
{
    return 0;
}
