// Option tables: getopt_long caches and the usage layout (help text at column 24).
#include "base/options.h"

#include <cstring>

namespace korva::inline base {

OptionTable::OptionTable(const OptionEntry* table) {
    for (const OptionEntry* e = table; e && e->name; ++e) entries_.push_back(*e);
}

OptionTable::~OptionTable() { releaseCache(); }

void OptionTable::releaseCache() {
    delete[] longOpts_;
    longOpts_ = nullptr;
    shortOpts_.clear();
}

int OptionTable::parse(int argc, char** argv, int* longIndex) {
    if (!longOpts_) {
        longOpts_ = new struct option[entries_.size() + 1];
        size_t n = 0;
        for (const OptionEntry& e : entries_) {
            if (e.shortLetter) {
                shortOpts_ += char(e.shortLetter);
                if (e.argKind == required_argument) shortOpts_ += ":";
                else if (e.argKind == optional_argument) shortOpts_ += "::";
            }
            longOpts_[n++] = {e.name, e.argKind, nullptr, e.shortLetter};
        }
        longOpts_[n] = {nullptr, 0, nullptr, 0};
        optind = 1;
    }
    return getopt_long(argc, argv, shortOpts_.c_str(), longOpts_, longIndex);
}

void OptionTable::printUsage(FILE* out, const char* header) const {
    if (header) fprintf(out, "%s\n", header);
    for (const OptionEntry& e : entries_) {
        if (!e.help) continue;
        int col = e.shortLetter ? fprintf(out, "  -%c, --%s", e.shortLetter, e.name) : fprintf(out, "      --%s", e.name);
        if (col < 0) return;
        if (col > 23) {
            fputc('\n', out);
            col = 0;
        }
        fprintf(out, "%*s", 24 - col, "");
        const char* text = e.help;
        const char* nl = strchr(text, '\n');
        fprintf(out, "%.*s\n", int(nl ? nl - text : strlen(text)), text);
        while (nl) {
            text = nl + 1;
            nl = strchr(text, '\n');
            fprintf(out, "%24s%.*s\n", "", int(nl ? nl - text : strlen(text)), text);
        }
    }
}

}  // namespace korva::inline base
