// Read-group record: one per @RG line of each alignment input, shared by everything that needs a read's group.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace korva::inline readdata {

struct ReadGroup {
    const char* id = nullptr;                  // key of the input's read-group map
    std::map<std::string, std::string> tags;   // every tag of the @RG line, ID included
    const char* sample = nullptr;              // SM, key of the sample map; null when absent
    const char* platform = nullptr;            // PL, points into tags; null when absent
    const char* center = nullptr;              // CN, points into tags; null when absent
    const char* library = nullptr;             // LB, points into tags; null when absent
    int32_t index = 0;                         // position in the read-group list
    int32_t sampleIndex = -1;                  // index in the sample map; -1 without SM

    ReadGroup() = default;
    // Moves keep the tag nodes, so the pointers into tags stay valid.
    ReadGroup(ReadGroup&&) = default;
    ReadGroup& operator=(ReadGroup&&) = default;
    // A copy points platform, center and library into its own tags.
    ReadGroup(const ReadGroup& o)
        : id(o.id), tags(o.tags), sample(o.sample), index(o.index), sampleIndex(o.sampleIndex) {
        pointIntoTags();
    }
    ReadGroup& operator=(const ReadGroup& o) {
        if (this != &o) {
            id = o.id;
            tags = o.tags;
            sample = o.sample;
            index = o.index;
            sampleIndex = o.sampleIndex;
            pointIntoTags();
        }
        return *this;
    }

    // Sets platform, center and library from PL, CN and LB of tags (null when absent).
    void pointIntoTags() {
        auto get = [this](const char* key) -> const char* {
            auto it = tags.find(key);
            return it == tags.end() ? nullptr : it->second.c_str();
        };
        platform = get("PL");
        center = get("CN");
        library = get("LB");
    }
};

}  // namespace korva::inline readdata
