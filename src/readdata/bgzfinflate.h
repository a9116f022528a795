// Inflation of the raw DEFLATE data of one BGZF block.
#pragma once

#include <zlib.h>

#include <cstdint>

// Inflates in[0, inLen) (raw DEFLATE, one complete stream) into out (room bytes).
// zs is the reader's raw inflate stream. The inflated length, or -1 when the data is
// not one complete stream or does not fit.
int inflateBgzfData(z_stream* zs, const uint8_t* in, int inLen, uint8_t* out, int room);
