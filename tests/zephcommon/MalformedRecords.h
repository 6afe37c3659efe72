#pragma once

// Queue elements that no reader of the zeph lists can handle; each reader
// must move past every one of them, never crash on one. Those that carry a
// value for tag 11 carry one above 10: a test with an alarm rising at 10 on
// tag 11 sees a raise from any of them that a reader acted on, ahead of its
// own records (a value that clears, then one that raises).

#include <string>
#include <vector>

struct MalformedRecord {
    std::string name;
    std::string text;
};

inline std::vector<MalformedRecord> MalformedRecords()
{
    auto deep = [](const std::string& tt, int depth) {
        std::string s = "{\"tt\":\"" + tt + "\",\"x\":";
        s += std::string(static_cast<size_t>(depth), '[');
        s += std::string(static_cast<size_t>(depth), ']');
        return s + "}";
    };
    std::vector<MalformedRecord> out;
    for (const char* tt : {"1", "3", "4", "5"})
        out.push_back({std::string("deep nesting, tt ") + tt, deep(tt, 100000)});
    out.push_back({"deep objects", "{\"tt\":\"1\",\"x\":" + [] {
                       std::string s;
                       for (int i = 0; i < 50000; ++i)
                           s += "{\"a\":";
                       s += "1";
                       for (int i = 0; i < 50000; ++i)
                           s += "}";
                       return s;
                   }() + "}"});
    out.push_back({"not JSON", "{\"tt\":\"1\",\"tid\":"});
    out.push_back({"array", "[1,2,3]"});
    out.push_back({"missing tid", R"({"tt":"1","val":"5","ts":"2024/01/01 00:00:00.000"})"});
    out.push_back({"missing val", R"({"tt":"1","tid":"11","ts":"2024/01/01 00:00:00.000"})"});
    out.push_back({"missing sid of ack", R"({"tt":"4","user":"u","comment":"c"})"});
    out.push_back({"missing cid of request", R"({"tt":"5","sid":"1"})"});
    out.push_back({"tid is an object", R"({"tt":"1","tid":{"a":1},"val":"5","ts":"2024/01/01 00:00:00.000"})"});
    out.push_back({"val is an array", R"({"tt":"1","tid":"11","val":[20],"ts":"2024/01/01 00:00:00.000"})"});
    out.push_back({"tt is a boolean", R"({"tt":true,"tid":"11","val":"20","ts":"2024/01/01 00:00:00.000"})"});
    out.push_back({"sid is null", R"({"tt":"4","sid":null,"user":"u","comment":"c"})"});
    // Whole records followed by a NUL byte and more: a reader that stopped at
    // the NUL would act on them.
    out.push_back({"NUL byte after a value",
                   std::string(R"({"tt":"1","tid":"11","val":"20","ts":"2024/01/01 00:00:00.000"})") +
                       '\0' + "tail"});
    out.push_back({"NUL byte after an acknowledgement",
                   std::string(R"({"tt":"4","sid":"1","user":"u","comment":"c","val":"1","ack":"1",)"
                               R"("ack_time":"2024/01/01 00:00:00.000"})") +
                       '\0' + "{"});
    out.push_back({"10 MB element",
                   R"({"tt":"1","tid":"11","ts":"2024/01/01 00:00:00.000","pad":")" +
                       std::string(10 * 1024 * 1024, 'p') + "\"}"});
    return out;
}
