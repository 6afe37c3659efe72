#pragma once

// Reading the zeph host's records (JSON objects whose member values are
// strings).

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Deepest nesting of arrays and objects a record may have. Records are flat
// objects; a deeper one is refused before it is parsed, so no later step
// (parsing, printing, freeing) recurses through a hostile document.
constexpr int kMaxRecordDepth = 16;

// Parses one queued element. False (record untouched) when the text is not
// JSON, holds a NUL byte or nests deeper than kMaxRecordDepth.
bool ParseZephRecord(const std::string& text, nlohmann::json& record);

// The text of record[key]: a string as it is, a number in its JSON form.
// False when the member is absent or of another type.
bool GetRecordText(const nlohmann::json& record, const char* key, std::string& out);

// The top-level members of a record with their texts, read without building
// the document: what a reader that only takes members needs, at a fraction
// of the cost. Same rules as ParseZephRecord and GetRecordText.
class FlatRecord {
public:
    // False when the text is not JSON, holds a NUL byte or nests deeper than
    // kMaxRecordDepth.
    bool Parse(const std::string& text);
    bool IsObject() const { return m_bObject; }
    bool Text(const char* key, std::string& out) const;

private:
    friend class FlatRecordReader;
    struct Member {
        std::string key;
        std::string text;
        bool isText;
    };
    std::vector<Member> m_members;
    bool m_bObject = false;
};
bool GetRecordText(const FlatRecord& record, const char* key, std::string& out);
