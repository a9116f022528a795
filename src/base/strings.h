// Separator-based string splitting: one cut, pieces in place or as strings, key-value items; whole-text numbers; the text of errno.
#pragma once

#include <map>
#include <string>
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

// The whole text as a decimal integer in [lo, hi]: an optional '-', digits, nothing else
// ("1x", "", " 5", "+5", "0x10" and "abc" are refused, and so is a number outside the range).
// Option values and the numbers of side files are read with it.
bool parseWholeInteger(const char* text, long long lo, long long hi, long long& out);

// The whole text as a finite decimal real number ("0.5", "-1e-3"; "", "1.5x", "nan", "inf" and
// "1e999" are refused).
bool parseWholeReal(const char* text, double& out);

// strerror(errno) as a string: the reason that ends a message about a failed system call.
std::string errText();

}  // namespace korva::inline base
