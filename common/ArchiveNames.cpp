/*
 * Refuses on length and first character first, then scans each character and fails on the first
 * one outside the allowed set.
 */
#include "ArchiveNames.h"

bool IsArchiveMemberName(const std::string& name)
{
    if (name.empty() || name.size() > kArchiveNameField || name[0] == '-' || name[0] == '.')
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return false;
    return true;
}
