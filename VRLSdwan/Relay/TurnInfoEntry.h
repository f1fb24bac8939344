#pragma once
// The entries relays send about the members of a session (turn info and its
// additions) and the sequence pair that members put into probes.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct TurnInfoEntry {
    int64_t Id = 0;
    int32_t Seq = 0;
    std::string Udp;
    std::string InnerIp;
};

struct TurnInfoAddEntry {
    int64_t Id = 0;
    std::string Ip;
    int32_t Port = 0;
};

void to_json(nlohmann::json& j, const TurnInfoEntry& e);
// Throws the JSON library's exceptions, std::invalid_argument / out_of_range
// for an "Id" text that is not a decimal number, and std::out_of_range for a
// "Seq" (or "Port") that is no whole number within a 32-bit integer (a port).
void from_json(const nlohmann::json& j, TurnInfoEntry& e);
void to_json(nlohmann::json& j, const TurnInfoAddEntry& e);
void from_json(const nlohmann::json& j, TurnInfoAddEntry& e);

namespace turninfo {

// Whether an array element is the change item: an object whose "C" is true,
// "true", or a number equal to 1 once read as a 32-bit integer.
bool isChangeItem(const nlohmann::json& element);

// Whether an array element is an object whose "Id" names `uid` (as a number
// or a decimal text); never throws.
bool namesMember(const nlohmann::json& element, int64_t uid);

struct SeqPair {
    int32_t me = 0;
    int32_t peer = 0;
};
// {"me": m, "peer": p}; non-integer values read as 0. Throws std::invalid_argument
// when the text is no object or lacks a key (JSON errors propagate).
SeqPair parseSeqPair(const nlohmann::json& j);
nlohmann::json makeSeqPair(int32_t me, int32_t peer);

}  // namespace turninfo
