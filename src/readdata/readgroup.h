// Read-group record: one per @RG line of each alignment input, shared by everything that needs a read's group.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct ReadGroup {
    const char* id = nullptr;                  // key of the input's read-group map
    std::map<std::string, std::string> tags;   // every tag of the @RG line, ID included
    const char* sample = nullptr;              // SM, key of the sample map; null when absent
    const char* platform = nullptr;            // PL, points into tags; null when absent
    const char* center = nullptr;              // CN, points into tags; null when absent
    const char* library = nullptr;             // LB, points into tags; null when absent
    int32_t index = 0;                         // position in the read-group list
    int32_t sampleIndex = -1;                  // index in the sample map; -1 without SM
};
