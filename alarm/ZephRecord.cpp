/*
 * Reads one member of a record as text, taking strings as they are and numbers in their JSON form.
 */
#include "ZephRecord.h"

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
