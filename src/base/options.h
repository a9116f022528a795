// Option tables: static OptionEntry rows for getopt_long and the usage text, and the typed option rows of the algos.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"  // parseWholeInteger, parseWholeReal

namespace korva::inline base {

// One row of a static option table; a table ends with a row whose name is null.
struct OptionEntry {
    const char* name;  // long name without the leading "--"
    int argKind;       // 0 none, 1 required, 2 optional (getopt_long's values)
    int shortLetter;   // 0 when the option has no short form
    const char* help;  // usage text, may hold "\n"; null hides the option
};

class OptionTable {
public:
    explicit OptionTable(const OptionEntry* table);
    explicit OptionTable(std::vector<OptionEntry> entries) : entries_(std::move(entries)) {}
    ~OptionTable();
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // getopt_long over argv: the short letter of a recognised option that has one, 0 for a
    // long-only option (*longIndex names the entry), -1 after the last option, '?' on errors.
    // The first call after construction or releaseCache restarts at argument 1.
    int parse(int argc, char** argv, int* longIndex);

    // Frees the cached getopt_long arrays; a later parse rebuilds them.
    void releaseCache();

    // Writes the header (if any) and one usage block per option with help text, the help
    // starting at the given column (a longer option name takes a line of its own).
    void printUsage(FILE* out, const char* header, int column = 24) const;

    const std::vector<OptionEntry>& entries() const { return entries_; }
    const std::string& shortOptions() const { return shortOpts_; }

private:
    std::vector<OptionEntry> entries_;
    std::string shortOpts_;
    struct option* longOpts_ = nullptr;
};

// Row groups (bits): the groups shared by several algos, and the first bit free for groups an
// algo makes for itself. An algo that hands options on to inner algos picks them by group.
namespace OptionGroup {
constexpr uint32_t Own = 0;
constexpr uint32_t Writer = 1u << 0;    // bam_compression, output_format, cram_options
constexpr uint32_t Assembly = 1u << 1;  // the haplotype assembly settings
constexpr uint32_t FirstFree = 1u << 8;
}  // namespace OptionGroup

// The typed option rows of one algo: each row knows its argument kind, how its value is read
// (integer with bounds, real, flag, choice by name, text, path list or a reader of its own)
// and the variable it fills. One table drives parsing, the refusal of bad values and the
// usage text. A value that does not read whole, or lies outside the row's bounds, is refused
// with std::invalid_argument "<algo>: invalid value '<text>' for --<option>" unless the row
// carries a message of its own; a number outside the bounds a row was given adds the line
// "<algo>: --<option> must be <bounds>" ("from 0 to 255", "more than 0 and at most 100").
//
//     AlgoOptions opts("Dedup");
//     opts.integer("clip", nullptr, params_.clip);
//     opts.flag("rmdup", "Remove duplicates", rmdup_);
//     int first = opts.parse(argc, argv);   // index of the first positional argument
class AlgoOptions {
public:
    enum class Kind : uint8_t {
        Flag,
        Integer,
        Integer64,
        Real,
        RealFloat,
        IntegerList,  // each occurrence appends one int32
        RealList,     // each occurrence appends one double
        Choice,
        ChoiceText,   // the word itself, as listed, is stored
        Text,
        PathList,
        Custom
    };
    // What a row's value is, as far as bounds go: no number, a whole number or any number.
    enum class Value : uint8_t { None, Whole, Number };

    // What parse does with an option outside the table, an abbreviation that fits several rows
    // or a required argument left out. getopt_long has printed its own line; the refusal is one
    // of these, followed by a line that names the option (and the nearest row, or the rows an
    // abbreviation fits).
    enum class Unknown : uint8_t {
        Throw,      // "<algo>: unknown option"
        ThrowChar,  // "<algo>: invalid option <c>", c being what getopt_long returned
        Perror,     // perror("option <c>"), then "<algo>: unknown option " (with the blank)
    };

    class Row {
    public:
        // A message of its own for a bad value: "<algo>" + text, followed by the value's text
        // when withValue is set, then by tail.
        Row& message(std::string text, bool withValue = true, std::string tail = "") {
            message_ = std::move(text);
            messageWithValue_ = withValue;
            messageTail_ = std::move(tail);
            return *this;
        }
        // The message "<algo>: invalid <option> <text>".
        Row& namedMessage() { return message(std::string(": invalid ") + entry_.name + " "); }
        // Bounds of a numeric row (inclusive); on a row with a reader of its own they are the
        // bounds its reader keeps to (a number by default, see integral), told in its refusal.
        Row& range(double lo, double hi) {
            lo_ = lo;
            hi_ = hi;
            ranged_ = true;
            if (value_ == Value::None) value_ = Value::Number;
            return *this;
        }
        // The lower bound itself is outside: a value must be above it.
        Row& openBelow() {
            lowOpen_ = true;
            return *this;
        }
        // A row with a reader of its own that reads a whole number (bounds: int32 unless given).
        Row& integral() {
            value_ = Value::Whole;
            if (!ranged_) {
                lo_ = -2147483648.0;
                hi_ = 2147483647.0;
            }
            return *this;
        }
        // The words a row with a reader of its own takes (what a listing of the rows shows).
        Row& words(std::vector<std::string> list) {
            choices_.clear();
            for (std::string& w : list) choices_.emplace_back(std::move(w), int(choices_.size()));
            return *this;
        }
        // What the starting value of a row with a reader of its own is, as a value would give it.
        Row& startsAt(std::function<std::string()> shown) {
            start_ = std::move(shown);
            return *this;
        }
        // A '+' before the digits is taken, as strtol takes it ("+2" is 2).
        Row& plusSign() {
            plusSign_ = true;
            return *this;
        }
        // The row's own message already tells its bounds: no line is added for them.
        Row& boundsInMessage() {
            boundsSaid_ = true;
            return *this;
        }
        Row& letter(int c) {
            entry_.shortLetter = c;
            return *this;
        }
        Row& group(uint32_t g) {
            group_ = g;
            return *this;
        }
        // The usage text of the row (null: left out of the usage).
        Row& help(const char* text) {
            entry_.help = text;
            return *this;
        }

        const char* name() const { return entry_.name; }
        const char* help() const { return entry_.help; }
        int argKind() const { return entry_.argKind; }
        int letter() const { return entry_.shortLetter; }
        Kind kind() const { return kind_; }
        Value value() const { return value_; }
        // Whether bounds were given (else a numeric row takes what its type holds).
        bool ranged() const { return ranged_; }
        double low() const { return lo_; }
        double high() const { return hi_; }
        bool lowOpen() const { return lowOpen_; }
        // True when v lies within the row's bounds.
        bool within(double v) const { return (lowOpen_ ? v > lo_ : v >= lo_) && v <= hi_; }
        // The bounds as the refusal tells them: "from 0 to 255", "0 or more", "more than 0 and at
        // most 100"; empty for a row without bounds.
        std::string boundsText() const;
        // The value the row's variable holds, written as a command-line value would give it ("30",
        // "0.5", "hostile"; the items of a list joined by commas; "1" for a flag whose variable
        // already holds the flag's value, else "0"); "-" for a row with a reader of its own that
        // was not told its starting value.
        std::string startText() const;
        // The words of a choice row (or those a reader of its own takes), in table order.
        std::vector<std::string> wordList() const;
        uint32_t rowGroup() const { return group_; }
        bool inGroup(uint32_t g) const { return (group_ & g) != 0; }
        bool numeric() const { return value_ != Value::None; }

    private:
        friend class AlgoOptions;
        OptionEntry entry_{};
        Kind kind_ = Kind::Custom;
        Value value_ = Value::None;
        uint32_t group_ = OptionGroup::Own;
        void* target_ = nullptr;
        double lo_ = 0, hi_ = 0;
        bool ranged_ = false, lowOpen_ = false, boundsSaid_ = false, plusSign_ = false;
        int flagValue_ = 1;
        bool anyCase_ = false;
        std::vector<std::pair<std::string, int>> choices_;
        std::function<bool(const char*)> read_;
        std::function<std::string()> start_;
        std::string message_;
        bool messageWithValue_ = true;
        std::string messageTail_;
    };

    explicit AlgoOptions(std::string algo, Unknown unknown = Unknown::Throw) : algo_(std::move(algo)), unknown_(unknown) {}
    AlgoOptions(const AlgoOptions&) = delete;
    AlgoOptions& operator=(const AlgoOptions&) = delete;

    // Flag rows: target = value (a bool target: true).
    Row& flag(const char* name, const char* help, int& target, int value = 1);
    Row& flag(const char* name, const char* help, bool& target);
    // Integer rows; the bounds default to the target type's range.
    Row& integer(const char* name, const char* help, int& target);
    Row& integer(const char* name, const char* help, int64_t& target);
    Row& real(const char* name, const char* help, double& target);
    Row& real(const char* name, const char* help, float& target);
    // Each occurrence appends its value (an int32, a double).
    Row& integers(const char* name, const char* help, std::vector<int32_t>& target);
    Row& reals(const char* name, const char* help, std::vector<double>& target);
    // A choice by name: target = the number of the matching name.
    Row& choice(const char* name, const char* help, int& target, std::vector<std::pair<std::string, int>> names,
                bool anyCase = false);
    // A choice by name: target = the matching name as listed.
    Row& choice(const char* name, const char* help, std::string& target, std::vector<std::string> names,
                bool anyCase = false);
    Row& text(const char* name, const char* help, std::string& target);
    // Each occurrence appends its value.
    Row& paths(const char* name, const char* help, std::vector<std::string>& target);
    // A reader of its own (argKind as getopt_long's; the value is null for a flag); a false
    // result refuses the value.
    Row& custom(const char* name, const char* help, std::function<bool(const char*)> read, int argKind = 1);

    // Runs getopt_long over argv (argv[0] is the algo name), reads every value in command-line
    // order and returns the index of the first positional argument.
    int parse(int argc, char** argv);

    // The options of argv in command-line order without reading them: (row, value) pairs.
    // Used by algos that apply them in an order of their own or hand them on.
    std::vector<std::pair<const Row*, const char*>> collect(int argc, char** argv, int* firstPositional);

    // Reads one value into the row's variable; throws std::invalid_argument on a bad value.
    void apply(const Row& row, const char* value) const;
    // The row of that name; null when absent.
    const Row* find(const std::string& name) const;

    // The option rows with help text, laid out as OptionTable::printUsage does.
    void printRows(FILE* out) const;
    // "Usage for NAME:\n  " + synopsis + "\n\nOptions for NAME:\n" and the rows; "%s" in the
    // synopsis stands for the algo's name (at most twice).
    void printUsage(FILE* out, const char* synopsis) const;

    // The column the help texts of the usage start at (default 24).
    void setHelpColumn(int column) { helpColumn_ = column; }
    // Moves the row named name just before the row named before (the usage order).
    void moveBefore(const char* name, const char* before);

    const std::vector<std::unique_ptr<Row>>& rows() const { return rows_; }
    const std::string& algo() const { return algo_; }
    // The rows as a static table (getopt_long's view and the usage layout).
    std::vector<OptionEntry> entries() const;

    // The refusal of value for row: "<algo>: invalid value 'v' for --name" or the row's message,
    // and the row's bounds on a line of their own when value is a number outside them.
    [[noreturn]] void refuse(const Row& row, const char* value) const;

    // Test hook: when set, printRows first hands the table to it (a probe lists the rows of an
    // algo this way, by making the algo in help mode).
    static std::function<void(const AlgoOptions&)>& inspector();

private:
    Row& add(const char* name, const char* help, int argKind, Kind kind, void* target);
    // A numeric row whose bounds are those of its variable until it is given its own.
    Row& numberRow(const char* name, const char* help, Kind kind, void* target, Value value, double lo, double hi);
    // The line after an unknown-option refusal: what argv held at the fault (the option and the
    // nearest row, the rows an abbreviation fits, or a value left out).
    std::string faultLine(int argc, char** argv) const;

    std::string algo_;
    Unknown unknown_;
    int helpColumn_ = 24;
    std::vector<std::unique_ptr<Row>> rows_;
};

}  // namespace korva::inline base
