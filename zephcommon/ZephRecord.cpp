#include "ZephRecord.h"

namespace {

// Nesting depth of the arrays and objects of a JSON text, counting only
// brackets outside strings; stops counting once past limit.
int NestingDepth(const std::string& text, int limit)
{
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

} // namespace

bool ParseZephRecord(const std::string& text, nlohmann::json& record)
{
    if (NestingDepth(text, kMaxRecordDepth) > kMaxRecordDepth)
        return false;
    try {
        record = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return true;
}

bool GetRecordText(const nlohmann::json& record, const char* key, std::string& out)
{
    if (!record.is_object())
        return false;
    auto it = record.find(key);
    if (it == record.end())
        return false;
    if (it->is_string()) {
        out = it->get<std::string>();
        return true;
    }
    if (it->is_number()) {
        out = it->dump();
        return true;
    }
    return false;
}
