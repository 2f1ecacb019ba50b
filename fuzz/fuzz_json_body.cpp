// Request bodies against a second, independent writer of the service's reference format
// (", " and ": " separators, every character outside printable ASCII as a lower-case \uXXXX
// escape, floats in shortest round-trip form as the reference writes them, invalid UTF-8 byte by
// byte as U+FFFD).
//
// Input: any bytes. They go in as the page text of an answer request, and, when they parse as
// JSON, as a whole value (what a captcha id from the service may be).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "fuzz_support.h"
#include "service/json_body.h"

using namespace tavrix;
using namespace tavrix::fuzz;

namespace {

void hex_escape(std::string &out, unsigned unit)
{
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(unit >> shift) & 0xf];
}

char32_t decode(const std::string &s, size_t i, size_t n)
{
    const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    }
}

std::string reference_string(const std::string &s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence_at(s, i);
        const char32_t cp = n == 0 ? 0xfffd : decode(s, i, n);
        i += n == 0 ? 1 : n;
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (cp >= 0x20 && cp <= 0x7e) {
                out += static_cast<char>(cp);
            } else if (cp <= 0xffff) {
                hex_escape(out, cp);
            } else {
                hex_escape(out, 0xd800 + ((cp - 0x10000) >> 10));
                hex_escape(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
            }
        }
    }
    return out + "\"";
}

// The reference writer's float form: the shortest digits that read back as the same double;
// positional notation when the decimal exponent is in [-4, 16), with ".0" when integral,
// scientific otherwise, with a signed exponent of at least two digits.
std::string reference_float(double v)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const size_t e = sci.find('e');
    std::string digits = sci.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(e + 1));
    if (exponent >= -4 && exponent < 16) {
        std::string text;
        if (exponent < 0) {
            text = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
            text = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            text = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
                   digits.substr(static_cast<size_t>(exponent) + 1);
        }
        return sign + text;
    }
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1)
        mantissa += "." + digits.substr(1);
    const int magnitude = exponent < 0 ? -exponent : exponent;
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") + (magnitude < 10 ? "0" : "") +
           std::to_string(magnitude);
}

std::string reference(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        std::string out = "{";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ", ";
            out += reference_string(it.key()) + ": " + reference(it.value());
        }
        return out + "}";
    }
    case Json::value_t::array: {
        std::string out = "[";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ", ";
            out += reference(*it);
        }
        return out + "]";
    }
    case Json::value_t::string: return reference_string(value.get_ref<const std::string &>());
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return reference_float(value.get<double>());
    default: return "null";
    }
}

void check_plain_ascii(const std::string &body)
{
    for (unsigned char c : body)
        expect(c >= 0x20 && c < 0x7f, "request body is printable ASCII", body.substr(0, 400));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    // The page text of an answer request, as ApiClient::get_answer builds it.
    Json body = Json::object();
    body["content"] = text;
    body["need_deduct"] = true;
    const std::string written = serialize_body(body);
    check_plain_ascii(written);
    const std::string expected = "{\"content\": " + reference_string(text) + ", \"need_deduct\": true}";
    expect(written == expected, "page text body", "written:  " + written.substr(0, 400) + "\nexpected: " +
                                                      expected.substr(0, 400));
    const Json back = Json::parse(written);
    if (valid_utf8(text))
        expect(back["content"] == text, "valid UTF-8 page text comes back unchanged");

    // The same bytes as a whole value, when they are JSON.
    Json value;
    try {
        value = Json::parse(text);
    } catch (const std::exception &) {
        return 0;
    }
    if (json_depth(value) > CHECKED_DEPTH)
        return 0;
    const std::string whole = serialize_body(value);
    check_plain_ascii(whole);
    expect(whole == reference(value), "value body",
           "written:  " + whole.substr(0, 400) + "\nexpected: " + reference(value).substr(0, 400));
    expect(Json::parse(whole) == value, "a body reads back as the value it was written from");
    return 0;
}
