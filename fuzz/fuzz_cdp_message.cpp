// The browser's messages: with long strings decoded apart, every input parses exactly as the
// general JSON parser parses it, refusals included. Limits of zero send every string value of
// every input through the fast decoder.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/cdp/cdp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using tavrix::cdp::Json;
    const char *text = reinterpret_cast<const char *>(data);
    const Json general = Json::parse(text, text + size, nullptr, false);
    const Json fast = tavrix::cdp::parse_message(text, size, tavrix::cdp::MessageParseLimits{0, 1});
    tavrix::fuzz::expect(fast.is_discarded() == general.is_discarded(), "fast and general parser disagree on validity");
    if (!general.is_discarded())
        tavrix::fuzz::expect(fast == general, "fast and general parser give different values",
                             general.dump(-1, ' ', true, Json::error_handler_t::replace));
    return 0;
}
