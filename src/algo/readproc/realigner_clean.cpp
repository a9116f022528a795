// Read cleaning of one realignment event: decides which reads move to a better consensus.
#include "algo/readproc/realigner.h"

// Cleaning is not in place yet: every read of an event is written as it came.
void Realigner::Engine::cleanReads(const RealignEvent&, const std::vector<const BAMRead*>&, RealignedMap&) {}
