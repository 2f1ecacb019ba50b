#include "platform/cdp/cdp_message.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tavrix::cdp {

namespace {

// Bytes that end a run of plain ASCII inside a string literal.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
}();

constexpr std::array<signed char, 256> kHexValue = [] {
    std::array<signed char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<signed char>(
            c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1);
    return table;
}();

// The four hex digits at p (p + 4 <= end), or -1.
inline long hex4(const char *p, const char *end)
{
    if (end - p < 4)
        return -1;
    const int a = kHexValue[static_cast<unsigned char>(p[0])], b = kHexValue[static_cast<unsigned char>(p[1])],
              c = kHexValue[static_cast<unsigned char>(p[2])], d = kHexValue[static_cast<unsigned char>(p[3])];
    if ((a | b | c | d) < 0)
        return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
}

// Writes code_point as UTF-8 at out; returns the end of what was written.
inline char *put_utf8(char *out, unsigned long code_point)
{
    if (code_point < 0x80) {
        *out++ = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code_point >> 6));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code_point >> 12));
        *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code_point >> 18));
        *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

// Whether any of the eight bytes in word is one kSpecial marks. May say yes for a plain byte
// that follows a special one in the word (the caller then goes byte by byte), never no for a
// special one.
bool special_in(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto zero_byte = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return ((word & highs) | below_space | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'))) != 0;
}

bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(const char *p, const char *end)
{
    const auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    const std::ptrdiff_t left = end - p;
    const unsigned char lead = at(0);
    if (in(lead, 0xC2, 0xDF))
        return left >= 2 && in(at(1), 0x80, 0xBF) ? 2 : 0;
    if (in(lead, 0xE0, 0xEF)) {
        if (left < 3)
            return 0;
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return in(at(1), low, high) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(lead, 0xF0, 0xF4)) {
        if (left < 4)
            return 0;
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return in(at(1), low, high) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The closing quote of the literal whose body starts at p, without decoding it; nullptr when the
// message ends first.
const char *closing_quote(const char *p, const char *end)
{
    while (p < end) {
        const void *found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!found)
            return nullptr;
        const char *quote = static_cast<const char *>(found);
        std::size_t backslashes = 0;
        for (const char *b = quote; b > p && b[-1] == '\\'; --b)
            ++backslashes;
        if (backslashes % 2 == 0)
            return quote;
        p = quote + 1;
    }
    return nullptr;
}

const char *skip_blanks(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
        ++p;
    return p;
}

// A prefix no text of a page can hold by chance: a NUL, a name and a per-process random number.
const std::string &placeholder_prefix()
{
    static const std::string prefix = [] {
        std::random_device device;
        std::uint64_t nonce = (std::uint64_t(device()) << 32) ^ device();
        return std::string(1, '\0') + "tavrix-long-string:" + std::to_string(nonce) + ":";
    }();
    return prefix;
}

// Puts each decoded string in place of its placeholder; false unless every placeholder was found
// exactly once.
bool put_back(Json &root, std::vector<std::string> &strings)
{
    const std::string &prefix = placeholder_prefix();
    std::vector<bool> used(strings.size(), false);
    std::size_t placed = 0;
    std::vector<Json *> todo{&root};
    while (!todo.empty()) {
        Json *value = todo.back();
        todo.pop_back();
        if (value->is_structured()) {
            for (auto &child : *value)
                todo.push_back(&child);
        } else if (value->is_string()) {
            auto &text = value->get_ref<std::string &>();
            if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
                continue;
            const std::string index_text = text.substr(prefix.size());
            std::size_t index = 0;
            for (char c : index_text) {
                if (c < '0' || c > '9' || index > strings.size())
                    return false;
                index = index * 10 + std::size_t(c - '0');
            }
            if (index >= strings.size() || used[index])
                return false;
            used[index] = true;
            text = std::move(strings[index]);
            ++placed;
        }
    }
    return placed == strings.size();
}

} // namespace

const char *decode_json_string(const char *p, const char *end, std::string *out)
{
    // The decoded text is never longer than its literal: room for all of it is made once and the
    // text written straight into it, instead of growing the string a byte at a time.
    const std::size_t start = out->size();
    out->resize(start + static_cast<std::size_t>(end - p));
    char *const first = &(*out)[0];
    char *w = first + start;
    const auto finish = [&](const char *result) {
        out->resize(static_cast<std::size_t>(w - first));
        return result;
    };
    while (p < end) {
        // Plain ASCII eight bytes at a time, then byte by byte up to the next special byte.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (special_in(word))
                break;
            std::memcpy(w, p, 8);
            w += 8;
            p += 8;
        }
        while (p < end && !kSpecial[static_cast<unsigned char>(*p)])
            *w++ = *p++;
        if (p >= end)
            return finish(nullptr);
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"')
            return finish(p);
        if (c < 0x20)
            return finish(nullptr);
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(p, end);
            if (length == 0)
                return finish(nullptr);
            std::memcpy(w, p, length);
            w += length;
            p += length;
            continue;
        }
        // A backslash. A page in CJK is mostly a run of \uXXXX escapes of the basic plane, taken
        // here one after another; anything else goes the general way below.
        while (end - p >= 6 && p[1] == 'u' && p[0] == '\\') {
            const long unit = hex4(p + 2, end);
            if (unit < 0 || (unit >= 0xD800 && unit <= 0xDFFF))
                break;
            w = put_utf8(w, static_cast<unsigned long>(unit));
            p += 6;
        }
        if (p >= end || *p != '\\')
            continue;
        if (++p >= end)
            return finish(nullptr);
        const char escaped = *p++;
        switch (escaped) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '/': *w++ = '/'; break;
        case 'b': *w++ = '\b'; break;
        case 'f': *w++ = '\f'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 'u': {
            long unit = hex4(p, end);
            if (unit < 0)
                return finish(nullptr);
            p += 4;
            unsigned long code_point = static_cast<unsigned long>(unit);
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return finish(nullptr);  // a low surrogate alone
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                    return finish(nullptr);
                const long low = hex4(p + 2, end);
                if (low < 0xDC00 || low > 0xDFFF)
                    return finish(nullptr);
                p += 6;
                code_point = 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                             (static_cast<unsigned long>(low) - 0xDC00);
            }
            w = put_utf8(w, code_point);
            break;
        }
        default:
            return finish(nullptr);
        }
    }
    return finish(nullptr);
}

std::size_t utf16_length(const std::string &text)
{
    // One unit for each byte that is not a continuation byte, and a second for each lead byte of a
    // character beyond the basic plane; eight bytes at a time.
    const auto units = [](unsigned char c) -> std::size_t { return ((c & 0xC0) != 0x80 ? 1 : 0) + (c >= 0xF0 ? 1 : 0); };
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    // The sum of eight bytes that are each 0 or 1.
    const auto sum_bytes = [](std::uint64_t w) { return static_cast<std::size_t>((w * ones) >> 56); };
    const char *p = text.data();
    const char *const end = p + text.size();
    std::size_t count = 0;
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t b7 = (w >> 7) & ones, b6 = (w >> 6) & ones, b5 = (w >> 5) & ones, b4 = (w >> 4) & ones;
        count += 8 - sum_bytes(b7 & ~b6) + sum_bytes(b7 & b6 & b5 & b4);
    }
    for (; p < end; ++p)
        count += units(static_cast<unsigned char>(*p));
    return count;
}

Json parse_message(const char *text, std::size_t size, const MessageParseLimits &limits)
{
    const auto general = [&] { return Json::parse(text, text + size, nullptr, false); };
    if (size < limits.min_message)
        return general();

    const char *const end = text + size;
    std::string skeleton;
    std::vector<std::string> strings;
    const char *copied = text;  // start of what is not yet in the skeleton
    const char *p = text;
    while (true) {
        const void *found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!found)
            break;
        const char *open = static_cast<const char *>(found);
        const char *close = closing_quote(open + 1, end);
        if (!close)
            return general();  // unterminated: the general parser says so
        const bool long_value = static_cast<std::size_t>(close - open - 1) >= limits.min_string &&
                                !(skip_blanks(close + 1, end) < end && *skip_blanks(close + 1, end) == ':');
        if (long_value) {
            std::string decoded;
            if (decode_json_string(open + 1, close + 1, &decoded) != close)
                return general();
            skeleton.append(copied, static_cast<std::size_t>(open - copied));
            skeleton += "\"\\u0000";
            skeleton.append(placeholder_prefix(), 1, std::string::npos);
            skeleton += std::to_string(strings.size());
            skeleton += '"';
            strings.push_back(std::move(decoded));
            copied = close + 1;
        }
        p = close + 1;
    }
    if (strings.empty())
        return general();
    skeleton.append(copied, static_cast<std::size_t>(end - copied));

    Json message = Json::parse(skeleton, nullptr, false);
    if (message.is_discarded() || !put_back(message, strings))
        return general();
    return message;
}

} // namespace tavrix::cdp
