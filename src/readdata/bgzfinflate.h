// Inflation of the raw DEFLATE data of one BGZF block.
#pragma once

#include <cstdint>

namespace korva::inline readdata {

// Inflates in[0, inLen) (raw DEFLATE, one complete stream) into out (room bytes); with crc, also
// stores the CRC-32 (gzip) of the inflated bytes there.
// The inflated length, or -1 when the data is not one complete stream or does not fit.
// Safe from any number of threads.
int inflateBgzfData(const uint8_t* in, int inLen, uint8_t* out, int room, uint32_t* crc = nullptr);

}  // namespace korva::inline readdata
