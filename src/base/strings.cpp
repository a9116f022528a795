// Separator-based string splitting helpers, whole-text numbers and the text of errno.
#include "base/strings.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace korva::inline base {

// Cuts text at a separator into strings or in-place pieces, and reads numbers under strict rules.
// The splitters share one piece rule: an empty piece before a separator is kept, but an empty
// remainder is dropped. splitKeyValues builds on this, taking its items from splitToList and
// cutting each with splitOnce. The integer readers all go through readInteger and differ in what
// they let follow the digits. Readers report failure by returning false and leave out as it was.
void splitOnce(const std::string& text, const std::string& sep, std::string& head, std::string& tail) {
    size_t p = sep.empty() ? std::string::npos : text.find(sep);
    if (p == std::string::npos) {
        head = text;
        tail.clear();
    } else {
        // head is assigned before tail is cut from text, so head must not be the same string as
        // text.
        head = text.substr(0, p);
        tail = text.substr(p + sep.size());
    }
}

void splitInPlace(char* text, const char* sep, std::vector<char*>& out) {
    size_t n = strlen(sep);
    // strstr finds an empty separator at once at every position, so the loop below would never
    // advance.
    if (n == 0) {
        if (*text) out.push_back(text);
        return;
    }
    char* piece = text;
    // The pointers lead into text itself, so the buffer must outlive them. With "," the text
    // "a,,b," gives "a", "" and "b"; nothing is added after the last comma.
    for (char* hit; (hit = strstr(piece, sep)) != nullptr; piece = hit + n) {
        *hit = 0;
        out.push_back(piece);
    }
    if (*piece) out.push_back(piece);
}

void splitToList(const std::string& text, const std::string& sep, std::vector<std::string>& out) {
    size_t from = 0;
    if (!sep.empty()) {
        for (size_t hit; (hit = text.find(sep, from)) != std::string::npos; from = hit + sep.size())
            out.push_back(text.substr(from, hit - from));
    }
    if (from < text.size()) out.push_back(text.substr(from));
}

void splitKeyValues(const std::string& text, const std::string& itemSep, const std::string& kvSep,
                    std::map<std::string, std::string>& out) {
    std::vector<std::string> items;
    splitToList(text, itemSep, items);
    std::string key, value;
    for (const std::string& item : items) {
        splitOnce(item, kvSep, key, value);
        // An item without kvSep becomes a key with an empty value: "a=1;b;a=2" cut at ";" and "="
        // gives a -> "2" and b -> "".
        out[key] = value;
    }
}

namespace {

// The integer in [first, last) up to its last digit: an optional '-', then digits (neither '+'
// nor a blank, which strtoll would pass over); *stop is set past the digits.
bool readInteger(const char* first, const char* last, long long lo, long long hi, long long& out, const char** stop) {
    // A lone "-" leaves digits at last and is refused, as is an empty range, where nothing is
    // dereferenced.
    const char* digits = first + (first != last && *first == '-');
    if (digits == last || !isdigit((unsigned char)*digits)) return false;
    long long v = 0;
    const auto [end, ec] = std::from_chars(first, last, v, 10);
    // from_chars reports a number too large for long long through ec, so overflow is refused even
    // when lo and hi span the whole type.
    if (ec != std::errc() || v < lo || v > hi) return false;
    out = v;
    *stop = end;
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool parseWholeInteger(std::string_view text, long long lo, long long hi, long long& out, AfterNumber after) {
    const char* const last = text.data() + text.size();
    const char* stop = nullptr;
    long long v = 0;
    if (!readInteger(text.data(), last, lo, hi, v, &stop)) return false;
    if (after == AfterNumber::Blanks)
        while (stop != last && isBlank(*stop)) ++stop;
    // out is written only after this check, so a number with a refused tail changes nothing for
    // the caller.
    if (stop != last) return false;
    out = v;
    return true;
}

bool parseWholeInteger(const char* text, long long lo, long long hi, long long& out, AfterNumber after) {
    return text && parseWholeInteger(std::string_view(text), lo, hi, out, after);
}

const char* skipPlusSign(const char* text) {
    // A "+" alone or before a "-" stays in place, for the reader that follows to refuse.
    return text && text[0] == '+' && isdigit((unsigned char)text[1]) ? text + 1 : text;
}

bool parseLeadingInteger(const char* text, long long lo, long long hi, long long& out, const char** end) {
    return text && readInteger(text, text + strlen(text), lo, hi, out, end);
}

bool parseWholeReal(const char* text, double& out) {
    // strtod skips leading white space by itself, so that has to be refused before the call.
    if (!text || !*text || isspace((unsigned char)text[0])) return false;
    char* end = nullptr;
    double v = strtod(text, &end);
    // *end catches a tail such as the "x" of "1.5x"; isfinite catches "nan", "inf" and the
    // infinity strtod returns on overflow.
    if (end == text || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Call it right after the failed call, before another library call can change errno.
std::string errText() { return strerror(errno); }

}  // namespace korva::inline base
