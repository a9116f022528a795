// System information for the run report, clock and peak memory figures, and separator-based string splitting.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// System and processor description (uname and cpuid lines), rebuilt on each call into one
// process-wide buffer of 1024 bytes.
const char* getSystemInfo();

// Time of day in seconds.
double nowSeconds();

// Peak resident set size of the process in bytes.
uint64_t peakRssBytes();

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
