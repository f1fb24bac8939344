#pragma once
// The one door for JSON that comes from outside the process (servers,
// resolvers, relays, peers). nlohmann's dump, copy and comparison recurse
// once per nesting level, so a document nested a few hundred thousand deep
// overflows the stack wherever it is later copied, logged or walked. The
// nesting is measured on the raw text, without recursion, before the parser
// builds anything; deeper text is refused as if it were not JSON.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

class VRLJsonGuard {
public:
    // Deepest nesting of arrays and objects accepted from outside. Every
    // reply and message of the protocols stays below 10 levels.
    static constexpr size_t kMaxOutsideDepth = 32;

    // Parses `text` into `out`. False (and `out` discarded) when the text is
    // not JSON or nests deeper than `maxDepth`; `why` then names the reason.
    // Never throws.
    static bool parse(const std::string& text, nlohmann::json& out, std::string* why = nullptr,
                      size_t maxDepth = kMaxOutsideDepth);
    static bool parse(const char* data, size_t size, nlohmann::json& out, std::string* why = nullptr,
                      size_t maxDepth = kMaxOutsideDepth);

    // The same, returning a discarded value on refusal (like
    // json::parse(text, nullptr, false)).
    static nlohmann::json parseOrDiscarded(const std::string& text, size_t maxDepth = kMaxOutsideDepth);

    // True when no array or object in `data` nests deeper than `maxDepth`.
    // Brackets inside strings do not count. Looks at each byte once and
    // stops at the first level too deep.
    static bool depthWithin(const char* data, size_t size, size_t maxDepth);
};
