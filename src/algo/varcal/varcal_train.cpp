// The VarCal training run after the annotation preparation.
#include <cmath>

#include "algo/varcal/varcal.h"
#include "driver/timer.h"

void VarCal::recalibrate() {
    if (data.empty()) return;
    const size_t n = annotations.size();
    for (VariantDatum& d : data) {
        d.isNull.assign(n, false);
        for (size_t j = 0; j < n && j < d.x.size(); ++j) d.isNull[j] = std::isnan(d.x[j]);
    }
    {
        ScopedTimer t(getTimer("vqsr::normalizeData"));
        normalizeData();
    }
}

void VarCal::writeRecalVcf(const std::vector<Datum*>&) {}
void VarCal::createTranches(const std::vector<Datum*>&) {}
void VarCal::writePlotData(const std::vector<Datum*>&, GaussianMixtureModel&, GaussianMixtureModel&) {}
void VarCal::fail(const char*) {}
