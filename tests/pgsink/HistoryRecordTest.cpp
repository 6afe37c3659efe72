/*
 * Table-driven tests of ParseHistoryRecord: each case pairs a raw queue element with the
 * RecordParse outcome expected, Ok, Ignored or Bad. The lambda passed to the instantiation turns
 * each case's name into the generated test's suffix. A separate test checks the fields an accepted
 * value record keeps after parsing.
 */
#include "HistoryRecord.h"

#include <gtest/gtest.h>

namespace {

// One row of the table; gtest needs each name to be unique and made only of letters, digits and
// underscores.
struct RecordCase {
    const char* name;
    std::string element;
    RecordParse result;
};

class HistoryRecordParse : public ::testing::TestWithParam<RecordCase> {};

TEST_P(HistoryRecordParse, AcceptsOnlyCheckedRecords)
{
    // A fresh record for every case; only the returned outcome is compared, never the record's
    // contents.
    HistoryRecord rec;
    // The element is printed on a mismatch, so the failing input shows in the output.
    EXPECT_EQ(ParseHistoryRecord(GetParam().element, rec), GetParam().result)
        << GetParam().element;
}

// A bare JSON member with no braces or comma: cases append it after a trailing comma and close
// with "}", giving for example {"tid":"5","tt":"1","val":"12.5","ts":"2024/01/02 03:04:05.678"}.
const std::string kTs = R"("ts":"2024/01/02 03:04:05.678")";

// Kinds 1 and 3 are values, 2 a status flag and 4 an acknowledgement; kind 5 or no kind is
// Ignored; text, quotes, blanks, hex, NaN, infinity or out-of-range numbers are Bad.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryRecordParse,
    ::testing::Values(
        RecordCase{"Value", R"({"tid":"5","tt":"1","val":"12.5",)" + kTs + "}", RecordParse::Ok},
        RecordCase{"CalculatedValue", R"({"tid":"5","tt":"3","val":"-1e3",)" + kTs + "}",
                   RecordParse::Ok},
        RecordCase{"ValueDotOnly", R"({"tid":"5","tt":"1","val":".5",)" + kTs + "}",
                   RecordParse::Ok},
        RecordCase{"StatusChange", R"({"tid":"1","pid":"2","sid":"7","tt":"2","val":"1",)" + kTs + "}",
                   RecordParse::Ok},
        RecordCase{"Ack", R"({"sid":"7","tt":"4","ack":"1","user":"o'x","val":"1","comment":"'); DROP TABLE history;--","ack_time":"2024/01/02 03:04:05.678"})",
                   RecordParse::Ok},
        RecordCase{"StateReplyIgnored", R"({"sid":"7","tt":"5","cid":"c"})", RecordParse::Ignored},
        RecordCase{"NoTtIgnored", R"({"tid":"5","val":"1"})", RecordParse::Ignored},
        RecordCase{"NotJson", "abc", RecordParse::Bad},
        RecordCase{"NotAnObject", "[1,2]", RecordParse::Bad},
        RecordCase{"ValueText", R"({"tid":"5","tt":"1","val":"abc",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"ValueNan", R"({"tid":"5","tt":"1","val":"nan",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"ValueInf", R"({"tid":"5","tt":"1","val":"inf",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"ValueOverflow", R"({"tid":"5","tt":"1","val":"1e999",)" + kTs + "}",
                   RecordParse::Bad},
        RecordCase{"ValueHex", R"({"tid":"5","tt":"1","val":"0x10",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"ValueSql", R"({"tid":"5","tt":"1","val":"1),(2,3","ts":"x"})", RecordParse::Bad},
        RecordCase{"ValueQuote", R"({"tid":"5","tt":"1","val":"1'",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"ValueBlank", R"({"tid":"5","tt":"1","val":" 1",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"TidSql", R"({"tid":"5 OR 1=1","tt":"1","val":"1",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"TidTooBig", R"({"tid":"99999999999","tt":"1","val":"1",)" + kTs + "}",
                   RecordParse::Bad},
        RecordCase{"NoVal", R"({"tid":"5","tt":"1",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"TimeWithQuote", R"({"tid":"5","tt":"1","val":"1","ts":"2024/01/02 03:04:05'"})",
                   RecordParse::Bad},
        RecordCase{"TimeMonth13", R"({"tid":"5","tt":"1","val":"1","ts":"2024/13/02 03:04:05.000"})",
                   RecordParse::Bad},
        RecordCase{"StatusNotAFlag", R"({"sid":"7","tt":"2","val":"2",)" + kTs + "}", RecordParse::Bad},
        RecordCase{"AckWithoutUser", R"({"sid":"7","tt":"4","ack":"1","val":"1","comment":"c","ack_time":"2024/01/02 03:04:05.678"})",
                   RecordParse::Bad}),
    [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

TEST(HistoryRecordParse, KeepsTheCheckedValues)
{
    HistoryRecord rec;
    // "1e-400" is below the smallest double yet accepted as 0.0, unlike "1e999", which is Bad; a
    // negative id passes; the dash-and-T time is kept as written.
    ASSERT_EQ(ParseHistoryRecord(R"({"tid":"-7","tt":"1","val":"1e-400","ts":"2024-01-02T03:04:05"})", rec),
              RecordParse::Ok);
    EXPECT_EQ(rec.kind, HistoryRecord::Kind::Value);
    EXPECT_EQ(rec.id, -7);
    EXPECT_EQ(rec.value, 0.0);
    EXPECT_EQ(rec.time, "2024-01-02T03:04:05");
}

} // namespace
