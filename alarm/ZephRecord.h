#pragma once

// Reading members of the zeph host's records (JSON objects whose member values
// are strings).

#include <nlohmann/json.hpp>
#include <string>

// The text of record[key]: a string as it is, a number in its JSON form.
// False when the member is absent or of another type.
bool GetRecordText(const nlohmann::json& record, const char* key, std::string& out);
