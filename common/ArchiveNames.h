#pragma once

#include <cstddef>
#include <string>

// The names that may stand for a member of an archive exchanged between the
// provisioning tool and the gateway agents (or for a folder of one): the
// writer refuses to pack any other, the reader refuses an archive holding one.

// The ustar header's name field: a member's whole path must fit in it.
constexpr std::size_t kArchiveNameField = 100;

// [A-Za-z0-9._-], not beginning with '-' or '.', 1 to 100 characters.
bool IsArchiveMemberName(const std::string& name);
