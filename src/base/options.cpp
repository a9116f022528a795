// Option tables: getopt_long caches, the usage layout (help text at column 24 by default) and the typed option rows.
#include "base/options.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace korva::inline base {

namespace {

// getopt_long takes two long options that return the same value for one and the same, so an
// abbreviation that fits several long-only rows (all returning 0) would be read as the first
// of them. Each long-only row returns a value of its own from this one on, turned back into 0.
constexpr int kLongOnlyValue = 0x10000;

}  // namespace

// Copies rows up to the one whose name is null, so the table must end with such a row; a null
// table gives no rows. The copies still point at the caller's name and help strings, which have to
// outlive this object.
OptionTable::OptionTable(const OptionEntry* table) {
    for (const OptionEntry* e = table; e && e->name; ++e) entries_.push_back(*e);
}

OptionTable::~OptionTable() { releaseCache(); }

// Clears both caches together, because parse rebuilds them as a pair when longOpts_ is null and
// appends to shortOpts_ rather than replacing it.
void OptionTable::releaseCache() {
    delete[] longOpts_;
    longOpts_ = nullptr;
    shortOpts_.clear();
}

// Returns one option per call, as getopt_long does: a row's letter whether it was typed short or
// long, 0 for a row without a letter (then *longIndex tells which), and -1 at the end. The
// position in argv is held in getopt's globals, so two tables cannot be parsed in turns.
int OptionTable::parse(int argc, char** argv, int* longIndex) {
    if (!longOpts_) {
        // One element more than the rows, for the all-zero entry that ends the array for
        // getopt_long.
        longOpts_ = new struct option[entries_.size() + 1];
        size_t n = 0;
        for (const OptionEntry& e : entries_) {
            if (e.shortLetter) {
                shortOpts_ += char(e.shortLetter);
                if (e.argKind == required_argument) shortOpts_ += ":";
                else if (e.argKind == optional_argument) shortOpts_ += "::";
            }
            // Long options keep the order of entries_, so the index getopt_long reports is also
            // the row's index. The third row, if it has no letter, gets 0x10002; distinct values
            // let getopt_long see that an abbreviation fits two rows.
            longOpts_[n] = {e.name, e.argKind, nullptr, e.shortLetter ? e.shortLetter : kLongOnlyValue + int(n)};
            ++n;
        }
        longOpts_[n] = {nullptr, 0, nullptr, 0};
        // getopt's position is global and may be left over from another table; a freshly built
        // cache starts again at argv[1].
        optind = 1;
    }
    const int c = getopt_long(argc, argv, shortOpts_.c_str(), longOpts_, longIndex);
    // Letters, '?' and -1 all lie below kLongOnlyValue and pass through unchanged.
    return c >= kLongOnlyValue ? 0 : c;
}

// Prints one block per row, the help text starting at the given column. Both forms of the name
// take 8 characters before the name itself, so at column 24 a name of 15 characters still shares
// its line with the help, while one of 16 reaches the column and pushes the help to the next line.
void OptionTable::printUsage(FILE* out, const char* header, int column) const {
    if (header) fprintf(out, "%s\n", header);
    for (const OptionEntry& e : entries_) {
        // A row without help text is still parsed but not listed.
        if (!e.help) continue;
        int col = e.shortLetter ? fprintf(out, "  -%c, --%s", e.shortLetter, e.name) : fprintf(out, "      --%s", e.name);
        // fprintf gives a negative count when the output fails; it could not serve as a column, so
        // the listing stops.
        if (col < 0) return;
        if (col >= column) {
            fputc('\n', out);
            col = 0;
        }
        // Pads with an empty string in a field of the missing width: after a line break col is 0
        // and the whole column is filled.
        fprintf(out, "%*s", column - col, "");
        const char* text = e.help;
        const char* nl = strchr(text, '\n');
        fprintf(out, "%.*s\n", int(nl ? nl - text : strlen(text)), text);
        // Each further line of the help text is indented to the same column.
        while (nl) {
            text = nl + 1;
            nl = strchr(text, '\n');
            fprintf(out, "%*s%.*s\n", column, "", int(nl ? nl - text : strlen(text)), text);
        }
    }
}

// ---- AlgoOptions ----

AlgoOptions::Row& AlgoOptions::add(const char* name, const char* help, int argKind, Kind kind, void* target) {
    // Rows are held by pointer so that the reference returned here stays valid when later rows
    // make the vector grow.
    rows_.push_back(std::make_unique<Row>());
    Row& r = *rows_.back();
    r.entry_ = {name, argKind, 0, help};
    r.kind_ = kind;
    // The type of the target is lost here; kind_ is what apply and startText go by when they cast
    // it back, so the two must agree. The target is borrowed and must outlive the row's use.
    r.target_ = target;
    return r;
}

// Several flags can share one int with different values; the last one on the command line then
// decides it.
AlgoOptions::Row& AlgoOptions::flag(const char* name, const char* help, int& target, int value) {
    Row& r = add(name, help, no_argument, Kind::Flag, &target);
    r.flagValue_ = value;
    return r;
}

// Built as a custom row, since Kind::Flag writes through an int pointer and would overrun a bool.
// It has no target_, so startText shows "-" unless the row has a start_ function.
AlgoOptions::Row& AlgoOptions::flag(const char* name, const char* help, bool& target) {
    return custom(
        name, help,
        [&target](const char*) {
            target = true;
            return true;
        },
        no_argument);
}

// Shared by all number rows. The kind fixes how the target is written, value_ tells whole numbers
// from real ones when the bounds are worded, and lo and hi are the starting bounds.
AlgoOptions::Row& AlgoOptions::numberRow(const char* name, const char* help, Kind kind, void* target, Value value,
                                         double lo, double hi) {
    Row& r = add(name, help, required_argument, kind, target);
    r.value_ = value;
    r.lo_ = lo;
    r.hi_ = hi;
    return r;
}

AlgoOptions::Row& AlgoOptions::integer(const char* name, const char* help, int& target) {
    return numberRow(name, help, Kind::Integer, &target, Value::Whole, INT32_MIN, INT32_MAX);
}

// As a double, INT64_MAX rounds up to 2^63, so these bounds are not exact at the top; the exact
// limits are the integer ones that apply hands to parseWholeInteger.
AlgoOptions::Row& AlgoOptions::integer(const char* name, const char* help, int64_t& target) {
    return numberRow(name, help, Kind::Integer64, &target, Value::Whole, double(INT64_MIN), double(INT64_MAX));
}

// Infinite bounds stand for no bound, which boundsText recognises by comparing with DBL_MAX.
AlgoOptions::Row& AlgoOptions::real(const char* name, const char* help, double& target) {
    return numberRow(name, help, Kind::Real, &target, Value::Number, -HUGE_VAL, HUGE_VAL);
}

AlgoOptions::Row& AlgoOptions::real(const char* name, const char* help, float& target) {
    return numberRow(name, help, Kind::RealFloat, &target, Value::Number, -HUGE_VAL, HUGE_VAL);
}

AlgoOptions::Row& AlgoOptions::integers(const char* name, const char* help, std::vector<int32_t>& target) {
    return numberRow(name, help, Kind::IntegerList, &target, Value::Whole, INT32_MIN, INT32_MAX);
}

AlgoOptions::Row& AlgoOptions::reals(const char* name, const char* help, std::vector<double>& target) {
    return numberRow(name, help, Kind::RealList, &target, Value::Number, -HUGE_VAL, HUGE_VAL);
}

AlgoOptions::Row& AlgoOptions::choice(const char* name, const char* help, int& target,
                                      std::vector<std::pair<std::string, int>> names, bool anyCase) {
    Row& r = add(name, help, required_argument, Kind::Choice, &target);
    r.choices_ = std::move(names);
    r.anyCase_ = anyCase;
    return r;
}

// The numbers are only positions in the list; for this kind apply stores the matching word itself.
AlgoOptions::Row& AlgoOptions::choice(const char* name, const char* help, std::string& target,
                                      std::vector<std::string> names, bool anyCase) {
    Row& r = add(name, help, required_argument, Kind::ChoiceText, &target);
    for (std::string& n : names) r.choices_.emplace_back(std::move(n), int(r.choices_.size()));
    r.anyCase_ = anyCase;
    return r;
}

AlgoOptions::Row& AlgoOptions::text(const char* name, const char* help, std::string& target) {
    return add(name, help, required_argument, Kind::Text, &target);
}

AlgoOptions::Row& AlgoOptions::paths(const char* name, const char* help, std::vector<std::string>& target) {
    return add(name, help, required_argument, Kind::PathList, &target);
}

// The reader receives the value as typed, or null when the option takes none, and returns false to
// have it refused with the row's usual message.
AlgoOptions::Row& AlgoOptions::custom(const char* name, const char* help, std::function<bool(const char*)> read,
                                      int argKind) {
    Row& r = add(name, help, argKind, Kind::Custom, nullptr);
    r.read_ = std::move(read);
    return r;
}

namespace {

// A bound as the refusal writes it: whole numbers in full, others in their shortest form.
std::string boundText(double v) {
    // Whole numbers avoid to_chars because it picks the shorter form, which would write 100000 as
    // "1e+05". The limit of 1e15 keeps the cast to long long well within range.
    if (std::fabs(v) < 1e15 && v == std::trunc(v)) return std::to_string((long long)v);
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

}  // namespace

// Words the bounds to follow "must be". A real row from 0 to 1 gives "from 0 to 1", or "more than
// 0 and at most 1" with lowOpen_ set, and "0 or more" without an upper bound. A whole row with
// only its lower bound raised to 1 reads "from 1 to 2147483647".
std::string AlgoOptions::Row::boundsText() const {
    if (!ranged_) return "";
    // A real row's bounds may be left open-ended; a whole row's are always told both.
    const bool noLow = value_ != Value::Whole && !(lo_ > -DBL_MAX);
    const bool noHigh = value_ != Value::Whole && !(hi_ < DBL_MAX);
    const std::string lo = boundText(lo_), hi = boundText(hi_);
    if (noLow && noHigh) return "a number";
    if (noLow) return "at most " + hi;
    if (lowOpen_) return "more than " + lo + (noHigh ? std::string() : " and at most " + hi);
    if (noHigh) return lo + " or more";
    return "from " + lo + " to " + hi;
}

namespace {

// A real number in its shortest form that reads back the same ("0.5", "6.3", "1e+300").
template <class T>
std::string shortestText(T v) {
    // Formatting in the value's own type matters: a float 0.1 gives "0.1", where the same value
    // widened to double would show its rounding error in many digits.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

template <class T, class F>
std::string joined(const std::vector<T>& list, F text) {
    std::string out;
    for (const T& v : list) out += (out.empty() ? "" : ",") + text(v);
    return out;
}

}  // namespace

// Reads the target at the moment of the call: the default before parsing, the value given
// afterwards.
std::string AlgoOptions::Row::startText() const {
    switch (kind_) {
        case Kind::Flag: return *static_cast<const int*>(target_) == flagValue_ ? "1" : "0";
        case Kind::Integer: return std::to_string(*static_cast<const int*>(target_));
        case Kind::Integer64: return std::to_string(*static_cast<const int64_t*>(target_));
        case Kind::Real: return shortestText(*static_cast<const double*>(target_));
        case Kind::RealFloat: return shortestText(*static_cast<const float*>(target_));
        case Kind::IntegerList:
            return joined(*static_cast<const std::vector<int32_t>*>(target_), [](int32_t v) { return std::to_string(v); });
        case Kind::RealList:
            return joined(*static_cast<const std::vector<double>*>(target_), [](double v) { return shortestText(v); });
        case Kind::Choice: {
            const int v = *static_cast<const int*>(target_);
            // When several words share a number, the first one listed is shown; a number no word
            // stands for is printed as digits.
            for (const auto& [text, number] : choices_)
                if (number == v) return text;
            return std::to_string(v);
        }
        case Kind::ChoiceText:
        case Kind::Text: return *static_cast<const std::string*>(target_);
        case Kind::PathList:
            return joined(*static_cast<const std::vector<std::string>*>(target_), [](const std::string& v) { return v; });
        case Kind::Custom: return start_ ? start_() : "-";
    }
    return "-";
}

std::vector<std::string> AlgoOptions::Row::wordList() const {
    std::vector<std::string> w;
    for (const auto& c : choices_) w.push_back(c.first);
    return w;
}

// Always throws, and apply relies on that to leave the target untouched. The row's own message
// replaces the general one when it is set.
void AlgoOptions::refuse(const Row& row, const char* value) const {
    const std::string v = value ? value : "";
    std::string text = !row.message_.empty()
                           ? algo_ + row.message_ + (row.messageWithValue_ ? v : std::string()) + row.messageTail_
                           : algo_ + ": invalid value '" + v + "' for --" + row.entry_.name;
    // A number the row's bounds leave out: the bounds on a line of their own.
    double number = 0;
    // The second line appears only for text that is a number but lies outside the bounds. With
    // bounds of 1 and 64, "100" gets "must be from 1 to 64", while "abc" gets the first line
    // alone.
    if (row.ranged_ && !row.boundsSaid_ && parseWholeReal(value, number) && !row.within(number))
        text += "\n" + algo_ + ": --" + row.entry_.name + " must be " + row.boundsText();
    throw std::invalid_argument(text);
}

// Converts one value and stores it through the row's target. Each number is checked before
// anything is written, so a refused value leaves the target as it was.
void AlgoOptions::apply(const Row& row, const char* value) const {
    switch (row.kind_) {
        case Kind::Flag:
            *static_cast<int*>(row.target_) = row.flagValue_;
            return;
        case Kind::Integer:
        case Kind::IntegerList:
        case Kind::Integer64: {
            long long v = 0;
            const bool wide = row.kind_ == Kind::Integer64;
            const char* digits = row.plusSign_ ? skipPlusSign(value) : value;
            // The limits follow the width of the target, which the narrowing casts below depend
            // on.
            if (!parseWholeInteger(digits, wide ? INT64_MIN : INT32_MIN, wide ? INT64_MAX : INT32_MAX, v) ||
                !row.within(double(v)))
                refuse(row, value);
            // A list row gains one element per occurrence of the option, after whatever the vector
            // already held.
            if (row.kind_ == Kind::Integer) *static_cast<int*>(row.target_) = int(v);
            else if (row.kind_ == Kind::IntegerList) static_cast<std::vector<int32_t>*>(row.target_)->push_back(int32_t(v));
            else *static_cast<int64_t*>(row.target_) = v;
            return;
        }
        case Kind::Real:
        case Kind::RealList:
        case Kind::RealFloat: {
            double v = 0;
            // The float limit is tested while the value is still a double: 1e39 fits a double but
            // not a float, and converting it would be undefined.
            if (!parseWholeReal(value, v) || (row.kind_ == Kind::RealFloat && std::fabs(v) > FLT_MAX) ||
                !row.within(v))
                refuse(row, value);
            if (row.kind_ == Kind::Real) *static_cast<double*>(row.target_) = v;
            else if (row.kind_ == Kind::RealList) static_cast<std::vector<double>*>(row.target_)->push_back(v);
            else *static_cast<float*>(row.target_) = float(v);
            return;
        }
        case Kind::Choice:
        case Kind::ChoiceText: {
            const char* v = value ? value : "";
            for (const auto& [text, number] : row.choices_) {
                // The listed spelling is stored, not the typed one: with anyCase_ set, "FAST"
                // matched against "fast" stores "fast".
                if (row.anyCase_ ? strcasecmp(v, text.c_str()) == 0 : text == v) {
                    if (row.kind_ == Kind::Choice) *static_cast<int*>(row.target_) = number;
                    else *static_cast<std::string*>(row.target_) = text;
                    return;
                }
            }
            // The throw in refuse is what keeps control from running on into the Text case.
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

// Matches the full long name only, neither abbreviations nor letters; null when there is no such
// row.
const AlgoOptions::Row* AlgoOptions::find(const std::string& name) const {
    for (const auto& r : rows_)
        if (name == r->entry_.name) return r.get();
    return nullptr;
}

// Keeps the order of rows_, which collect needs to turn the index from getopt_long back into a
// row.
std::vector<OptionEntry> AlgoOptions::entries() const {
    std::vector<OptionEntry> e;
    for (const auto& r : rows_) e.push_back(r->entry_);
    return e;
}

// Reads the whole command line without touching any target, so an unknown option is reported
// before any value has been stored. The pairs come in command-line order, and their values point
// into argv, or are null for options without one.
std::vector<std::pair<const AlgoOptions::Row*, const char*>> AlgoOptions::collect(int argc, char** argv,
                                                                                  int* firstPositional) {
    std::vector<std::pair<const Row*, const char*>> got;
    OptionTable table(entries());
    int index = 0;
    for (int c; (c = table.parse(argc, argv, &index)) != -1;) {
        if (c == 0) {
            // Only rows without a letter come back as 0, and for these index was set by the same
            // call.
            got.emplace_back(rows_[size_t(index)].get(), optarg);
            continue;
        }
        const Row* byLetter = nullptr;
        // A row that has a letter is returned by that letter even when its long name was typed, so
        // it is looked up here rather than by index.
        for (const auto& r : rows_)
            if (r->entry_.shortLetter && r->entry_.shortLetter == c) byLetter = r.get();
        if (byLetter) {
            got.emplace_back(byLetter, optarg);
            continue;
        }
        // Taken at once, while optind and optopt still describe the option that was refused.
        const std::string line = "\n" + faultLine(argc, argv);
        switch (unknown_) {
            case Unknown::ThrowChar:
                throw std::invalid_argument(algo_ + ": invalid option " + std::string(1, char(c)) + line);
            case Unknown::Throw: throw std::invalid_argument(algo_ + ": unknown option" + line);
            case Unknown::Perror: {
                const std::string text = "option " + std::string(1, char(c));
                perror(text.c_str());
                throw std::invalid_argument(algo_ + ": unknown option " + line);
            }
        }
    }
    // After getopt_long has returned -1, optind is the index of the first argument that is not an
    // option.
    if (firstPositional) *firstPositional = optind;
    return got;
}

namespace {

// Edits (insertions, deletions, substitutions) that turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
    // Keeps a single row of the usual distance table: after round i, row[j] is the cost of turning
    // the first i characters of a into the first j of b. From an empty prefix that cost is j
    // insertions, which is the starting row.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten, since the next column needs it as
            // its diagonal.
            const size_t up = row[j];
            // The cheapest of deleting a character of a, inserting one of b, and keeping or
            // replacing one. "thread" and "threads" are 1 apart.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

// Works out, from getopt's globals and the rows, why the last option was refused, and returns one
// line of text for collect to append to its exception.
std::string AlgoOptions::faultLine(int argc, char** argv) const {
    // getopt_long has stepped past a long option it refuses, whatever the fault; a short one may
    // still be inside its word, so it is named by optopt.
    const char* word = optind >= 1 && optind <= argc ? argv[optind - 1] : nullptr;
    if (!word || strncmp(word, "--", 2) != 0) {
        const int c = optopt;
        // A letter that belongs to a row was recognised, so what is missing is its value.
        for (const auto& r : rows_)
            if (c && r->entry_.shortLetter == c) return algo_ + ": -" + std::string(1, char(c)) + " needs a value";
        // The range test comes first because isprint accepts only values of unsigned char and EOF.
        if (c > 0 && c < 256 && isprint(c)) return algo_ + ": no option -" + std::string(1, char(c));
        return algo_ + ": no option " + (word ? word : "");
    }
    const char* eq = strchr(word + 2, '=');
    // The name without dashes or an attached value: "--depth=20" gives "depth".
    const std::string typed(word + 2, eq ? size_t(eq - word - 2) : strlen(word + 2));
    std::vector<const Row*> fits;
    for (const auto& r : rows_) {
        // An exact name beats abbreviations, including those already collected: with rows
        // "min-depth" and "min", "--min" means the second alone.
        if (typed == r->entry_.name) {
            fits.assign(1, r.get());
            break;
        }
        // An empty name is a prefix of every row and would make them all candidates, so it is left
        // out.
        if (!typed.empty() && strncmp(r->entry_.name, typed.c_str(), typed.size()) == 0) fits.push_back(r.get());
    }
    if (fits.size() > 1) {
        std::string names;
        // Joins the candidates as "--a, --b or --c".
        for (size_t i = 0; i < fits.size(); ++i)
            names += (i == 0 ? "" : i + 1 == fits.size() ? " or " : ", ") + std::string("--") + fits[i]->entry_.name;
        return algo_ + ": --" + typed + " is ambiguous: it could be " + names;
    }
    if (fits.size() == 1) {
        const std::string name = std::string("--") + fits[0]->entry_.name;
        // With a single fit the name was not the problem, so the value was: given to a row that
        // takes none, or missing from one that needs it.
        if (fits[0]->entry_.argKind == no_argument) return algo_ + ": " + name + " takes no value";
        return algo_ + ": " + name + " needs a value";
    }
    // The nearest row by spelling, when it is near enough to be what was meant.
    const Row* nearest = nullptr;
    size_t best = SIZE_MAX;
    for (const auto& r : rows_) {
        const size_t d = editDistance(typed, r->entry_.name);
        // The strict comparison lets the earlier row win a tie.
        if (d < best) {
            best = d;
            nearest = r.get();
        }
    }
    std::string line = algo_ + ": no option --" + typed;
    // Up to 2 edits are accepted for typed names of at most 8 characters, then a third of the
    // length: 4 edits for 12 characters.
    if (nearest && best <= std::max<size_t>(2, typed.size() / 3))
        line += "; the nearest is --" + std::string(nearest->entry_.name);
    return line;
}

// Values are applied in order only after the whole line has been collected, so the last of a
// repeated single-valued option wins. If a value is refused, the options before it have already
// been stored. Returns the index of the first positional argument.
int AlgoOptions::parse(int argc, char** argv) {
    int first = 0;
    for (const auto& [row, value] : collect(argc, argv, &first)) apply(*row, value);
    return first;
}

void AlgoOptions::printRows(FILE* out) const {
    // The hook, when set, sees the options before their rows are printed.
    if (inspector()) inspector()(*this);
    OptionTable(entries()).printUsage(out, nullptr, helpColumn_);
}

// One hook for the whole process, returned by reference so that a caller sets it by assignment; an
// empty function means none.
std::function<void(const AlgoOptions&)>& AlgoOptions::inspector() {
    static std::function<void(const AlgoOptions&)> hook;
    return hook;
}

void AlgoOptions::printUsage(FILE* out, const char* synopsis) const {
    std::string s = synopsis;
    // Each "%s" in the synopsis becomes algo_. The result is printed as an argument, not as a
    // format, so other percent signs in it are harmless.
    for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, algo_);
    fprintf(out, "Usage for %s:\n  %s\n\n", algo_.c_str(), s.c_str());
    fprintf(out, "Options for %s:\n", algo_.c_str());
    printRows(out);
}

// Changes the order of the rows, and with it that of the usage text. The Row object itself does
// not move, so references to it remain valid.
void AlgoOptions::moveBefore(const char* name, const char* before) {
    auto pos = [&](const char* n) {
        for (size_t i = 0; i < rows_.size(); ++i)
            if (!strcmp(rows_[i]->entry_.name, n)) return i;
        throw std::logic_error(std::string("no option row ") + n);
    };
    const size_t from = pos(name);
    std::unique_ptr<Row> row = std::move(rows_[from]);
    rows_.erase(rows_.begin() + long(from));
    // The place is looked up after the removal, when the indexes have shifted: moving a before d
    // in a, b, c, d finds d at 2 in b, c, d and gives b, c, a, d.
    rows_.insert(rows_.begin() + long(pos(before)), std::move(row));
}

}  // namespace korva::inline base
