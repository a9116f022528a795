// Separator-based string splitting: one cut, pieces in place or as strings, key-value items; whole-text numbers; the text of errno.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korva::inline base {

// Cuts text at the first occurrence of sep; without one head = text and tail = "".
void splitOnce(const std::string& text, const std::string& sep, std::string& head, std::string& tail);

// Writes a NUL over the start of every occurrence of sep and appends a pointer to each piece
// before an occurrence (empty ones included), then to the remainder when it is not empty.
void splitInPlace(char* text, const char* sep, std::vector<char*>& out);

// The same pieces as splitInPlace, appended as strings.
void splitToList(const std::string& text, const std::string& sep, std::vector<std::string>& out);

// Items as splitToList, each cut by splitOnce at kvSep; map[key] = value (last one wins).
void splitKeyValues(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                    std::map<std::string, std::string>& out);

// What may follow the digits of a whole number: nothing, or blanks (spaces, TABs, "\r", "\n") in
// formats that pad a field or end a line right after it.
enum class AfterNumber : uint8_t { Nothing, Blanks };

// The whole text as a decimal integer in [lo, hi]: an optional '-', digits, nothing else
// ("1x", "", " 5", "+5", "0x10" and "abc" are refused, and so is a number outside the range);
// with AfterNumber::Blanks, blanks may follow ("5 ", "5\r\n"), never precede. Option values and
// the numbers of side files are read with it.
bool parseWholeInteger(const char* text, long long lo, long long hi, long long& out,
                       AfterNumber after = AfterNumber::Nothing);
bool parseWholeInteger(std::string_view text, long long lo, long long hi, long long& out,
                       AfterNumber after = AfterNumber::Nothing);

// text past one '+' that stands right before a digit ("+2" gives "2"), else text itself: for
// numbers read as strtol reads them, which takes that sign (the driver's options).
const char* skipPlusSign(const char* text);

// The decimal integer at the start of text, read as parseWholeInteger reads one (an optional '-'
// and digits, in [lo, hi]) with whatever follows left to the caller: *end is set just past the
// digits. For fields that a separator or a suffix ends ("4G", "7\t12").
bool parseLeadingInteger(const char* text, long long lo, long long hi, long long& out, const char** end);

// The whole text as a finite decimal real number ("0.5", "-1e-3"; "", "1.5x", "nan", "inf" and
// "1e999" are refused).
bool parseWholeReal(const char* text, double& out);

// strerror(errno) as a string: the reason that ends a message about a failed system call.
std::string errText();

}  // namespace korva::inline base
