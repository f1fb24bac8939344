#pragma once
// Typed reads of one key of a debug-configuration document, shared by both
// configuration readers. A document that is not an object, or lacks the key,
// gives the fallback; a value of another type also gives the fallback and
// sets `typeError`. Nothing here throws.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vrl {
namespace debugconfig {

bool readBool(const nlohmann::json& doc, const std::string& key, bool fallback, bool& typeError);
int readInt(const nlohmann::json& doc, const std::string& key, int fallback, bool& typeError);
std::string readString(const nlohmann::json& doc, const std::string& key, const std::string& fallback,
                       bool& typeError);
bool has(const nlohmann::json& doc, const std::string& key);

// Parses the file at `path`: the JSON object it holds, or none (a parse
// error is logged as "load config file error - %s").
std::optional<nlohmann::json> loadFile(const std::string& path);
// Writes `doc` pretty-printed with 4 spaces and a final newline.
bool saveFile(const std::string& path, const nlohmann::json& doc);

}  // namespace debugconfig
}  // namespace vrl
