// Loading of recalibration tables through the loader the recalibration module installs.
#include "readdata/qualcaltable.h"

#include <stdexcept>

namespace korva::inline readdata {

namespace {

QualCalLoader& installedLoader() {
    static QualCalLoader loader = nullptr;
    return loader;
}

}  // namespace

void setQualCalLoader(QualCalLoader loader) { installedLoader() = loader; }

std::unique_ptr<QualCalTable> loadQualCalTable(const std::string& path, bool skipApplyModel) {
    if (QualCalLoader loader = installedLoader()) return loader(path, skipApplyModel);
    throw std::invalid_argument("Error: QualCal failed to load table file " + path);
}

}  // namespace korva::inline readdata
