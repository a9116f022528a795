// Opening alignment inputs: BAM or CRAM by the file's first bytes, with the index attached.
#pragma once

#include <memory>
#include <string>

#include "readdata/bamhandle.h"

namespace korva::inline readdata {

class FastaReference;

// True for a file of at least 26 bytes that begins with "CRAM".
bool isCramFile(const std::string& path);

// Opens an alignment input for reading (header not read) and, when wanted, loads and
// attaches its index. Raises InputError for open failures and index problems, and
// std::invalid_argument for a CRAM input without reference.
std::unique_ptr<BAMHandle> openAlignmentFile(const std::string& path, FastaReference* ref, bool wantIndex);

}  // namespace korva::inline readdata
