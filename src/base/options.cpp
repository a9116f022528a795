// Option tables: getopt_long caches, the usage layout (help text at column 24 by default) and the typed option rows.
#include "base/options.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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

void OptionTable::printUsage(FILE* out, const char* header, int column) const {
    if (header) fprintf(out, "%s\n", header);
    for (const OptionEntry& e : entries_) {
        if (!e.help) continue;
        int col = e.shortLetter ? fprintf(out, "  -%c, --%s", e.shortLetter, e.name) : fprintf(out, "      --%s", e.name);
        if (col < 0) return;
        if (col >= column) {
            fputc('\n', out);
            col = 0;
        }
        fprintf(out, "%*s", column - col, "");
        const char* text = e.help;
        const char* nl = strchr(text, '\n');
        fprintf(out, "%.*s\n", int(nl ? nl - text : strlen(text)), text);
        while (nl) {
            text = nl + 1;
            nl = strchr(text, '\n');
            fprintf(out, "%*s%.*s\n", column, "", int(nl ? nl - text : strlen(text)), text);
        }
    }
}

// ---- AlgoOptions ----

AlgoOptions::Row& AlgoOptions::add(const char* name, const char* help, int argKind, Kind kind, void* target) {
    rows_.push_back(std::make_unique<Row>());
    Row& r = *rows_.back();
    r.entry_ = {name, argKind, 0, help};
    r.kind_ = kind;
    r.target_ = target;
    return r;
}

AlgoOptions::Row& AlgoOptions::flag(const char* name, const char* help, int& target, int value) {
    Row& r = add(name, help, no_argument, Kind::Flag, &target);
    r.flagValue_ = value;
    return r;
}

AlgoOptions::Row& AlgoOptions::flag(const char* name, const char* help, bool& target) {
    return custom(
        name, help,
        [&target](const char*) {
            target = true;
            return true;
        },
        no_argument);
}

AlgoOptions::Row& AlgoOptions::integer(const char* name, const char* help, int& target) {
    return add(name, help, required_argument, Kind::Integer, &target).range(INT32_MIN, INT32_MAX);
}

AlgoOptions::Row& AlgoOptions::integer(const char* name, const char* help, int64_t& target) {
    return add(name, help, required_argument, Kind::Integer64, &target).range(double(INT64_MIN), double(INT64_MAX));
}

AlgoOptions::Row& AlgoOptions::real(const char* name, const char* help, double& target) {
    return add(name, help, required_argument, Kind::Real, &target).range(-HUGE_VAL, HUGE_VAL);
}

AlgoOptions::Row& AlgoOptions::real(const char* name, const char* help, float& target) {
    return add(name, help, required_argument, Kind::RealFloat, &target).range(-FLT_MAX, FLT_MAX);
}

AlgoOptions::Row& AlgoOptions::choice(const char* name, const char* help, int& target,
                                      std::vector<std::pair<std::string, int>> names, bool anyCase) {
    Row& r = add(name, help, required_argument, Kind::Choice, &target);
    r.choices_ = std::move(names);
    r.anyCase_ = anyCase;
    return r;
}

AlgoOptions::Row& AlgoOptions::text(const char* name, const char* help, std::string& target) {
    return add(name, help, required_argument, Kind::Text, &target);
}

AlgoOptions::Row& AlgoOptions::paths(const char* name, const char* help, std::vector<std::string>& target) {
    return add(name, help, required_argument, Kind::PathList, &target);
}

AlgoOptions::Row& AlgoOptions::custom(const char* name, const char* help, std::function<bool(const char*)> read,
                                      int argKind) {
    Row& r = add(name, help, argKind, Kind::Custom, nullptr);
    r.read_ = std::move(read);
    return r;
}

void AlgoOptions::refuse(const Row& row, const char* value) const {
    const std::string v = value ? value : "";
    if (!row.message_.empty())
        throw std::invalid_argument(algo_ + row.message_ + (row.messageWithValue_ ? v : std::string()));
    throw std::invalid_argument(algo_ + ": invalid value '" + v + "' for --" + row.entry_.name);
}

void AlgoOptions::apply(const Row& row, const char* value) const {
    switch (row.kind_) {
        case Kind::Flag:
            *static_cast<int*>(row.target_) = row.flagValue_;
            return;
        case Kind::Integer:
        case Kind::Integer64: {
            long long v = 0;
            // The bounds are held as doubles: every int32 bound is exact, the int64 ones round
            // outward, which strtoll's own range check covers.
            const long long lo = row.lo_ <= double(INT64_MIN) ? INT64_MIN : (long long)row.lo_;
            const long long hi = row.hi_ >= double(INT64_MAX) ? INT64_MAX : (long long)row.hi_;
            if (!parseWholeInteger(value, lo, hi, v)) refuse(row, value);
            if (row.kind_ == Kind::Integer) *static_cast<int*>(row.target_) = int(v);
            else *static_cast<int64_t*>(row.target_) = v;
            return;
        }
        case Kind::Real:
        case Kind::RealFloat: {
            double v = 0;
            if (!parseWholeReal(value, v) || v < row.lo_ || v > row.hi_) refuse(row, value);
            if (row.kind_ == Kind::Real) *static_cast<double*>(row.target_) = v;
            else *static_cast<float*>(row.target_) = float(v);
            return;
        }
        case Kind::Choice: {
            const char* v = value ? value : "";
            for (const auto& [text, number] : row.choices_) {
                if (row.anyCase_ ? strcasecmp(v, text.c_str()) == 0 : text == v) {
                    *static_cast<int*>(row.target_) = number;
                    return;
                }
            }
            refuse(row, value);
        }
        case Kind::Text:
            *static_cast<std::string*>(row.target_) = value ? value : "";
            return;
        case Kind::PathList:
            static_cast<std::vector<std::string>*>(row.target_)->push_back(value ? value : "");
            return;
        case Kind::Custom:
            if (!row.read_(value)) refuse(row, value);
            return;
    }
}

const AlgoOptions::Row* AlgoOptions::find(const std::string& name) const {
    for (const auto& r : rows_)
        if (name == r->entry_.name) return r.get();
    return nullptr;
}

std::vector<OptionEntry> AlgoOptions::entries() const {
    std::vector<OptionEntry> e;
    for (const auto& r : rows_) e.push_back(r->entry_);
    return e;
}

std::vector<std::pair<const AlgoOptions::Row*, const char*>> AlgoOptions::collect(int argc, char** argv,
                                                                                  int* firstPositional) {
    std::vector<std::pair<const Row*, const char*>> got;
    OptionTable table(entries());
    int index = 0;
    for (int c; (c = table.parse(argc, argv, &index)) != -1;) {
        if (c == 0) {
            got.emplace_back(rows_[size_t(index)].get(), optarg);
            continue;
        }
        const Row* byLetter = nullptr;
        for (const auto& r : rows_)
            if (r->entry_.shortLetter && r->entry_.shortLetter == c) byLetter = r.get();
        if (byLetter) {
            got.emplace_back(byLetter, optarg);
            continue;
        }
        switch (unknown_) {
            case Unknown::Skip: continue;
            case Unknown::ThrowChar: throw std::invalid_argument(algo_ + ": invalid option " + std::string(1, char(c)));
            case Unknown::Throw: throw std::invalid_argument(algo_ + ": unknown option");
            case Unknown::Perror: {
                const std::string text = "option " + std::string(1, char(c));
                perror(text.c_str());
                throw std::invalid_argument(algo_ + ": unknown option ");
            }
        }
    }
    if (firstPositional) *firstPositional = optind;
    return got;
}

int AlgoOptions::parse(int argc, char** argv) {
    int first = 0;
    for (const auto& [row, value] : collect(argc, argv, &first)) apply(*row, value);
    return first;
}

void AlgoOptions::printRows(FILE* out) const { OptionTable(entries()).printUsage(out, nullptr, helpColumn_); }

void AlgoOptions::printUsage(FILE* out, const char* synopsis) const {
    std::string s = synopsis;
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, algo_);
    fprintf(out, "Usage for %s:\n  %s\n\n", algo_.c_str(), s.c_str());
    fprintf(out, "Options for %s:\n", algo_.c_str());
    printRows(out);
}

void AlgoOptions::moveBefore(const char* name, const char* before) {
    auto pos = [&](const char* n) {
        for (size_t i = 0; i < rows_.size(); ++i)
            if (!strcmp(rows_[i]->entry_.name, n)) return i;
        throw std::logic_error(std::string("no option row ") + n);
    };
    const size_t from = pos(name);
    std::unique_ptr<Row> row = std::move(rows_[from]);
    rows_.erase(rows_.begin() + long(from));
    rows_.insert(rows_.begin() + long(pos(before)), std::move(row));
}

}  // namespace korva::inline base
