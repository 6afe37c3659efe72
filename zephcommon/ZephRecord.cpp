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

// A record is text: a NUL byte in it makes it malformed, never its end (the
// JSON reader would stop there and ignore whatever follows).
bool HoldsNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

} // namespace

bool ParseZephRecord(const std::string& text, nlohmann::json& record)
{
    if (HoldsNul(text) || NestingDepth(text, kMaxRecordDepth) > kMaxRecordDepth)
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

// SAX reader of FlatRecord: keeps the members of the top-level object whose
// values are strings or numbers, refuses nesting past kMaxRecordDepth.
class FlatRecordReader {
public:
    using json = nlohmann::json;
    explicit FlatRecordReader(FlatRecord& r) : m_r(r) {}

    bool null() { return Value(nullptr, false); }
    bool boolean(bool) { return Value(nullptr, false); }
    bool number_integer(json::number_integer_t v)
    {
        const std::string t = std::to_string(v);
        return Value(&t, true);
    }
    bool number_unsigned(json::number_unsigned_t v)
    {
        const std::string t = std::to_string(v);
        return Value(&t, true);
    }
    bool number_float(json::number_float_t v, const json::string_t&)
    {
        const std::string t = json(v).dump(); // the DOM's text of the number
        return Value(&t, true);
    }
    bool string(json::string_t& v) { return Value(&v, true); }
    bool binary(json::binary_t&) { return Value(nullptr, false); }
    bool start_object(std::size_t)
    {
        if (m_depth == 0)
            m_r.m_bObject = true;
        else
            Value(nullptr, false);
        return ++m_depth <= kMaxRecordDepth;
    }
    bool end_object()
    {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t)
    {
        if (m_depth > 0)
            Value(nullptr, false);
        return ++m_depth <= kMaxRecordDepth;
    }
    bool end_array()
    {
        --m_depth;
        return true;
    }
    bool key(json::string_t& k)
    {
        if (m_depth == 1)
            m_key = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
    {
        return false;
    }

private:
    // A value directly inside the top-level object belongs to the last key.
    bool Value(const std::string* text, bool isText)
    {
        if (m_depth == 1 && m_r.m_bObject)
            m_r.m_members.push_back({m_key, isText ? *text : std::string(), isText});
        return true;
    }

    FlatRecord& m_r;
    int m_depth = 0;
    std::string m_key;
};

bool FlatRecord::Parse(const std::string& text)
{
    m_members.clear();
    m_bObject = false;
    if (HoldsNul(text))
        return false;
    FlatRecordReader reader(*this);
    try {
        if (nlohmann::json::sax_parse(text, &reader))
            return true;
    } catch (const nlohmann::json::exception&) {
    }
    m_members.clear();
    m_bObject = false;
    return false;
}

bool FlatRecord::Text(const char* key, std::string& out) const
{
    // The last of repeated keys counts, as in the parsed document.
    for (auto it = m_members.rbegin(); it != m_members.rend(); ++it) {
        if (it->key == key) {
            if (!it->isText)
                return false;
            out = it->text;
            return true;
        }
    }
    return false;
}

bool GetRecordText(const FlatRecord& record, const char* key, std::string& out)
{
    return record.Text(key, out);
}
