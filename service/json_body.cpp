/*
 * Writes a Json value as ASCII text for a request body. serialize_body starts an empty string and
 * write_value walks the value recursively, passing strings and keys to write_string and floats to
 * write_float, which append to that same string. Malformed UTF-8 and non-finite numbers are
 * replaced rather than reported, so there is no error result to check. The recursion goes as deep
 * as the value is nested, so callers must keep that depth bounded.
 */
#include "service/json_body.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tavrix {
namespace {

void append_u_escape(std::string &out, unsigned unit)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xffffu);
    out += buf;
}

// Floats as the service's own writer forms them: the shortest digits that read back as the same
// double, positional while the decimal exponent is in [-4, 16) (with ".0" when integral),
// otherwise d.ddde+XX with a signed exponent of at least two digits.
void write_float(std::string &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";  // JSON has no such numbers; nothing this client builds holds one
        return;
    }
    char buf[40];
    // Without a precision argument to_chars gives the shortest digits that read back exactly. The
    // longest such double takes 24 characters, so the buffer suffices and written.ec is not
    // tested.
    const auto written = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view scientific(buf, static_cast<size_t>(written.ptr - buf));
    const size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    // The sign is split off first so that the digits can be counted below. Negative zero keeps its
    // sign and comes out as "-0.0".
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    // The digits without their point, to be placed again from the exponent: 12.5 arrives as
    // 1.25e+01 and leaves "125" with exponent 1.
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    int exponent = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus is stepped over; otherwise the
    // parse would fail and leave the exponent at 0.
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);

    // 1e16 is written "1e+16" and 0.00000015 is written "1.5e-07"; a single digit gets no point.
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
        out += tail;
    } else if (exponent < 0) {
        out += "0.";
        // 0.00125 has digits "125" and exponent -3, so two zeros go after "0." before the digits.
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // Number of digits before the point. For 1500.0, "15" is padded to four places and gives
        // "1500.0"; for 12.5, "125" is cut after two and gives "12.5".
        const size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole, std::string::npos);
        }
    }
}

// Decodes one UTF-8 sequence starting at s[i]; advances i. A malformed or truncated sequence
// yields U+FFFD and consumes one byte, so nothing in the input can make serialising fail.
char32_t next_code_point(const std::string &s, size_t &i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes. It exposes overlong forms: the bytes C0 AF
    // would decode to 0x2F, below 0x80, and are rejected.
    char32_t min = 0;
    if ((b0 & 0xe0) == 0xc0) {
        extra = 1;
        cp = b0 & 0x1f;
        min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        extra = 2;
        cp = b0 & 0x0f;
        min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xfffd;
    }
    // The last byte needed is s[i + extra], so that index must lie inside the string before the
    // loop below reads it.
    if (i + extra >= s.size()) {  // truncated
        ++i;
        return 0xfffd;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) {
            // Steps over the lead byte alone, so the byte that broke the sequence is decoded
            // afresh: E5 followed by "ab" gives U+FFFD, then a and b.
            ++i;
            return 0xfffd;
        }
        // Each continuation byte adds six bits: E5 85 83 gives 5, then 0x145, then 0x5143.
        cp = (cp << 6) | (b & 0x3f);
    }
    // Surrogate values are refused as well, so the pairs write_string emits come only from code
    // points beyond U+FFFF.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return 0xfffd;
    }
    i += extra + 1;
    return cp;
}

void write_string(std::string &out, const std::string &s)
{
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        // Moves i on by at least one byte whatever the input holds, which is what ends the loop.
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
        // Inside the switch, continue goes to the next turn of the while loop and so skips the
        // numeric escapes below.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
        }
        // Control characters without a short form, and DEL (0x7f), fall through to the four-digit
        // escape.
        if (cp >= 0x20 && cp < 0x7f) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xd800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xdc00 + static_cast<unsigned>(v & 0x3ff));
        }
    }
    out += '"';
}

void write_value(std::string &out, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        // Iterators are used because a range-for over an object yields the values without their
        // keys.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            write_string(out, it.key());
            out += ": ";
            write_value(out, it.value());
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto &element : value) {
            if (!first)
                out += ", ";
            first = false;
            write_value(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::string:
        write_string(out, value.get_ref<const std::string &>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        return;
    case Json::value_t::binary:
        // Never built by this client; written as the array of its bytes.
        write_value(out, Json(std::vector<std::uint8_t>(value.get_binary().begin(),
                                                        value.get_binary().end())));
        return;
    case Json::value_t::number_float:
        write_float(out, value.get<double>());
        return;
    default:
        // Integers: the library writes them plainly, as the service does.
        out += value.dump();
        return;
    }
}

} // namespace

// Accepts any JSON value, not just an object: an empty object gives "{}" and a null gives "null".
std::string serialize_body(const Json &value)
{
    std::string out;
    write_value(out, value);
    return out;
}

} // namespace tavrix
