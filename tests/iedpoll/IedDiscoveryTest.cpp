// Discovery against the test server's model, and the position maps.
#include "IEC61850Tag.h"
#include "IedFixture.h"
#include "IedTestUtil.h"
#include "SlowLink.h"

using namespace qelotest;

namespace {

using Strings = std::vector<std::string>;

const std::string kLn0 = "TESTLD0/LLN0";

std::string Attr(const std::string& object, const std::string& leaf)
{
    return object + "." + leaf;
}

std::string StLine(const std::string& tid, const std::string& object)
{
    return IedTagLine(tid, object.substr(object.rfind('.') + 1), "100", Attr(object, "stVal"), Attr(object, "t"),
                      Attr(object, "q"));
}

using IedDiscoveryTest = IedFixture;

}  // namespace

TEST_F(IedDiscoveryTest, PlanFromTheDevicesModel)
{
    auto d = Connected({MvLine("1", "TESTLD0/MMXU1.TotW"), StLine("2", "TESTLD0/GGIO1.Ind1"),
                        MvLine("3", "TESTLD0/MMXU1.Hz"), MvLine("4", "TESTLD0/MMXU1.A"),
                        MvLine("6", "TESTLD0/MMXU1.VAr"), StLine("7", "TESTLD0/GGIO1.Txt")});
    ASSERT_TRUE(d->Read());

    struct Want {
        Strings datasets, urcbs, brcbs, order;
        std::string key;  // member key with positions 0, 1, 2
        std::string fc;
    };
    const std::string ds1 = kLn0 + ".DS1";
    const Want want[] = {
        {{ds1}, {kLn0 + ".RP.urcbA"}, {kLn0 + ".BR.brcbA"},
         {"1" + kLn0 + ".BR.brcbA", "2" + kLn0 + ".RP.urcbA", "3" + ds1,
          "4TESTLD0/MMXU1.TotW.mag.f|TESTLD0/MMXU1.TotW.q|TESTLD0/MMXU1.TotW.t|MX"},
         ds1 + "|0", "MX"},
        {{ds1}, {kLn0 + ".RP.urcbA"}, {kLn0 + ".BR.brcbA"},
         {"1" + kLn0 + ".BR.brcbA", "2" + kLn0 + ".RP.urcbA", "3" + ds1,
          "4TESTLD0/GGIO1.Ind1.stVal|TESTLD0/GGIO1.Ind1.q|TESTLD0/GGIO1.Ind1.t|ST"},
         ds1 + "|1", "ST"},
        {{kLn0 + ".DS2"}, {kLn0 + ".RP.urcbB"}, {},
         {"2" + kLn0 + ".RP.urcbB", "3" + kLn0 + ".DS2",
          "4TESTLD0/MMXU1.Hz.mag.f|TESTLD0/MMXU1.Hz.q|TESTLD0/MMXU1.Hz.t|MX"},
         kLn0 + ".DS2|0", "MX"},
        {{kLn0 + ".DSP"}, {}, {},
         {"3" + kLn0 + ".DSP", "4TESTLD0/MMXU1.A.mag.f|TESTLD0/MMXU1.A.q|TESTLD0/MMXU1.A.t|MX"},
         kLn0 + ".DSP|0", "MX"},
        {{kLn0 + ".DSN"}, {kLn0 + ".RP.urcbN"}, {},
         {"2" + kLn0 + ".RP.urcbN", "3" + kLn0 + ".DSN",
          "4TESTLD0/MMXU1.VAr.mag.f|TESTLD0/MMXU1.VAr.q|TESTLD0/MMXU1.VAr.t|MX"},
         kLn0 + ".DSN|0", "MX"},
        {{kLn0 + ".DSP"}, {}, {},
         {"3" + kLn0 + ".DSP", "4TESTLD0/GGIO1.Txt.stVal|TESTLD0/GGIO1.Txt.q|TESTLD0/GGIO1.Txt.t|ST"},
         kLn0 + ".DSP|1", "ST"},
    };
    ASSERT_EQ(d->m_vecTags.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(d->m_vecTags[i]->m_strValueRef);
        const IEC61850Tag& t = *d->m_vecTags[i];
        const Want& w = want[i];
        EXPECT_EQ(t.m_vecDatasets, w.datasets);
        EXPECT_EQ(t.m_vecURCBs, w.urcbs);
        EXPECT_EQ(t.m_vecBRCBs, w.brcbs);
        EXPECT_EQ(t.m_vecOrder, w.order);
        EXPECT_EQ(t.m_nCurrentEntry, 0);
        EXPECT_EQ(t.m_strValueFC, w.fc);
        EXPECT_EQ(t.m_nFoundFlags, 7u);
        ASSERT_EQ(t.m_mapValuePos.size(), 1u);
        ASSERT_EQ(t.m_mapValuePos.count(w.key), 1u);
        EXPECT_EQ(t.m_mapValuePos.at(w.key), 0u);
        EXPECT_EQ(t.m_mapQualityPos.at(w.key), 1u);
        EXPECT_EQ(t.m_mapTimePos.at(w.key), 2u);
    }
    // Blocks are paired with their dataset, '$' turned into '.'.
    const Strings& p = d->m_vecRcbPairs;
    auto paired = [&](const std::string& ds, const std::string& rcb) {
        for (size_t i = 0; i + 1 < p.size(); i += 2)
            if (p[i] == ds && p[i + 1] == rcb)
                return true;
        return false;
    };
    EXPECT_TRUE(paired(ds1, kLn0 + ".RP.urcbA"));
    EXPECT_TRUE(paired(ds1, kLn0 + ".BR.brcbA"));
    EXPECT_TRUE(paired(kLn0 + ".DS2", kLn0 + ".RP.urcbB"));
    // Every dataset's member list is kept, also those no tag uses.
    ASSERT_EQ(d->m_mapDatasetDirs.count(kLn0 + ".DSQ"), 1u);
    EXPECT_EQ(LinkedList_size(d->m_mapDatasetDirs[ds1]), 2);
    EXPECT_EQ(d->m_mapPollInterval[ds1], 0u);
}

TEST_F(IedDiscoveryTest, TagsLackingAttributesStopTheStart)
{
    auto d = Connected({IedTagLine("5", "AnNoQ", "100", "TESTLD0/GGIO1.AnNoQ.mag.f", "TESTLD0/GGIO1.AnNoQ.t",
                                   "TESTLD0/GGIO1.AnNoQ.q"),
                        MvLine("8", "TESTLD0/MMXU1.Nope"), MvLine("1", "TESTLD0/MMXU1.TotW")});
    EXPECT_FALSE(d->Read());
    std::string text;
    const IEC61850Tag& noq = *d->m_vecTags[0];
    EXPECT_FALSE(noq.IsTagValid(text));
    EXPECT_EQ(text, "[ERROR: qual attrib is absent] ");
    // A member without a quality leaf gives it no position, so the dataset
    // is not in its plan.
    EXPECT_TRUE(noq.m_vecDatasets.empty());
    EXPECT_TRUE(noq.m_mapValuePos.empty());
    EXPECT_FALSE(d->m_vecTags[1]->IsTagValid(text));
    EXPECT_EQ(text, "[ERROR: data value attrib is absent] [ERROR: time attrib is absent] "
                    "[ERROR: qual attrib is absent] ");
    EXPECT_TRUE(d->m_vecTags[1]->m_vecDatasets.empty());
    // The remaining tags still get their plan.
    EXPECT_TRUE(d->m_vecTags[2]->IsTagValid(text));
    EXPECT_EQ(text, "[good]");
    EXPECT_EQ(d->m_vecTags[2]->m_vecOrder.size(), 4u);
}

// The value reference must name an attribute of the device's model, at any
// depth; a name under an attribute that the device lacks is refused at
// start-up instead of being read as a data-access error for ever.
TEST_F(IedDiscoveryTest, ValueReferencesNameAnAttributeOfTheModel)
{
    struct Case {
        std::string value;
        bool valid;
        const char* fc;
    };
    const std::string pf = "TESTLD0/MMXU1.PF";
    const Case cases[] = {
        {pf + ".mag.f", true, "MX"},
        // A structured attribute, read whole by attribute polls.
        {pf + ".mag", true, "MX"},
        {"TESTLD0/GGIO1.Ind1.stVal", true, "ST"},
        {"TESTLD0/GGIO1.Txt.stVal", true, "ST"},
        // PF's magnitude has only f.
        {pf + ".mag.i", false, ""},
        {pf + ".mag.xy", false, ""},
        // Nothing lies under a simple attribute.
        {pf + ".q.x", false, ""},
        {"TESTLD0/GGIO1.Ind1.stVal.b", false, ""},
        // The data object itself is no attribute.
        {pf, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto d = Connected({IedTagLine("9", "PF", "100", c.value, pf + ".t", pf + ".q")});
        LogCapture log;
        EXPECT_EQ(d->Read(), c.valid);
        const IEC61850Tag& t = *d->m_vecTags[0];
        std::string text;
        EXPECT_EQ(t.IsTagValid(text), c.valid);
        EXPECT_EQ(t.m_strValueFC, c.fc);
        const std::string logged = log.Text();
        const std::string want = "Tag: " + c.value + ": " + (c.valid ? "[good]" : "[ERROR: data value attrib is absent] ");
        EXPECT_NE(logged.find(want + "\n"), std::string::npos) << logged;
    }

    // Every attribute under a data object, structured ones included, with
    // its FC.
    auto d = Connected({});
    std::map<std::string, std::string> leafs;
    ASSERT_TRUE(d->AddLeafs("TESTLD0/MMXU1.TotW", leafs));
    const std::map<std::string, std::string> want = {{"TESTLD0/MMXU1.TotW.mag", "MX"},
                                                     {"TESTLD0/MMXU1.TotW.mag.f", "MX"},
                                                     {"TESTLD0/MMXU1.TotW.q", "MX"},
                                                     {"TESTLD0/MMXU1.TotW.t", "MX"}};
    EXPECT_EQ(leafs, want);
}

TEST_F(IedDiscoveryTest, DatasetMembersMatchWholeNames)
{
    // TotWh begins with TotW, the name of a DS1 member: it must not join DS1.
    auto d = Connected({MvLine("10", "TESTLD0/MMXU1.TotWh"), MvLine("9", "TESTLD0/MMXU1.PF")});
    ASSERT_TRUE(d->Read());
    for (IEC61850Tag* t : d->m_vecTags) {
        SCOPED_TRACE(t->m_strValueRef);
        EXPECT_TRUE(t->m_vecDatasets.empty());
        EXPECT_TRUE(t->m_vecURCBs.empty() && t->m_vecBRCBs.empty());
        ASSERT_EQ(t->m_vecOrder.size(), 1u);
        EXPECT_EQ(t->m_vecOrder[0][0], '4');
    }
    IEC61850Tag tag;
    ASSERT_TRUE(tag.Init(MvLine("1", "LD/MMXU1.TotW")));
    EXPECT_TRUE(tag.DoYouBelongToThisDataset("LD/MMXU1.TotW[MX]"));
    EXPECT_TRUE(tag.DoYouBelongToThisDataset("LD/MMXU1"));
    EXPECT_FALSE(tag.DoYouBelongToThisDataset("LD/MMXU1.TotW.mag[MX]"));
    EXPECT_FALSE(tag.DoYouBelongToThisDataset("LD/MMXU1.Tot[MX]"));
    EXPECT_FALSE(tag.DoYouBelongToThisDataset("[MX]"));
}

TEST_F(IedDiscoveryTest, TagsArePlannedOnlyWhereADatasetPlacesThem)
{
    // A structured attribute as the value: DS1 holds TotW (and the blocks
    // report it), but its leaf there is TotW.mag.f, never TotW.mag.
    auto d = Connected({IedTagLine("1", "TotW", "100", "TESTLD0/MMXU1.TotW.mag", "TESTLD0/MMXU1.TotW.t",
                                   "TESTLD0/MMXU1.TotW.q"),
                        MvLine("2", "TESTLD0/MMXU1.TotW")});
    ASSERT_TRUE(d->Read());
    const IEC61850Tag& mag = *d->m_vecTags[0];
    std::string text;
    EXPECT_TRUE(mag.IsTagValid(text));
    EXPECT_EQ(mag.m_strValueFC, "MX");
    EXPECT_TRUE(mag.m_vecDatasets.empty());
    EXPECT_TRUE(mag.m_vecURCBs.empty());
    EXPECT_TRUE(mag.m_vecBRCBs.empty());
    EXPECT_EQ(mag.m_vecOrder,
              Strings{"4TESTLD0/MMXU1.TotW.mag|TESTLD0/MMXU1.TotW.q|TESTLD0/MMXU1.TotW.t|MX"});
    // The tag of the leaf itself keeps its whole plan.
    EXPECT_EQ(d->m_vecTags[1]->m_vecOrder.size(), 4u);
}

TEST_F(IedDiscoveryTest, UnreadableDataDirectoryIsLoggedAndTakenAsALeaf)
{
    SlowLink link(server_.port());
    // The answer comes a second after the wait ends, a second before a
    // second wait would.
    auto d = Connected({MvLine("1", "TESTLD0/MMXU1.TotW")}, link.port(), 2000);
    std::map<std::string, std::string> leafs;
    LogCapture log;
    // The directory request names the logical device only.
    link.Delay("TESTLD0", 3000);
    EXPECT_FALSE(d->AddLeafs("TESTLD0/MMXU1.TotW", leafs));
    EXPECT_EQ(link.Delayed(), 1);
    EXPECT_TRUE(leafs.empty());
    // One late answer is no lost association.
    EXPECT_FALSE(d->m_bAssociationLost);
    ASSERT_TRUE(d->AddLeafs("TESTLD0/MMXU1.TotW", leafs));
    EXPECT_EQ(leafs.count("TESTLD0/MMXU1.TotW.q"), 1u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Failed to get the DA List [TESTLD0/MMXU1.TotW]"), std::string::npos) << text;
}

TEST_F(IedDiscoveryTest, DatasetsCreatedAtRunTimeAreLeftOut)
{
    // Another client creates a dataset with the TotW member: it is deletable.
    IedConnection other = IedConnection_create();
    IedClientError e;
    IedConnection_connect(other, &e, "127.0.0.1", server_.port());
    ASSERT_EQ(e, IED_ERROR_OK);
    LinkedList members = LinkedList_create();
    LinkedList_add(members, const_cast<char*>("TESTLD0/MMXU1.TotW[MX]"));
    IedConnection_createDataSet(other, &e, "TESTLD0/LLN0.Dyn", members);
    LinkedList_destroyStatic(members);
    ASSERT_EQ(e, IED_ERROR_OK);

    auto d = Connected({MvLine("1", "TESTLD0/MMXU1.TotW")});
    ASSERT_TRUE(d->Read());
    const IEC61850Tag& t = *d->m_vecTags[0];
    EXPECT_EQ(t.m_vecDatasets, Strings{kLn0 + ".DS1"});
    EXPECT_EQ(t.m_mapValuePos.count(kLn0 + ".Dyn|0"), 0u);
    // Its member list is still kept.
    EXPECT_EQ(d->m_mapDatasetDirs.count(kLn0 + ".Dyn"), 1u);
    IedConnection_destroy(other);
}

TEST_F(IedDiscoveryTest, NoValidTagHasNothingToCheck)
{
    auto d = Connected({"1,2,short"});
    EXPECT_TRUE(d->Read());
}

TEST(IedPositionMapTest, Descriptions)
{
    struct Case {
        const char* what;
        std::string description;
        std::map<std::string, std::vector<uint32_t>> want;  // key -> d, q, t
    };
    const std::string v = "LD/MMXU1.TotW.mag.f";
    const Case cases[] = {
        {"value, quality, time", "R|@MX|" + v + "|LD/MMXU1.TotW.q|LD/MMXU1.TotW.t", {{"R|0", {0, 1, 2}}}},
        {"second member", "R|@ST|LD/X.st|LD/X.q|LD/X.t|@MX|LD/MMXU1.TotW.t|" + v + "|LD/MMXU1.TotW.q",
         {{"R|1", {1, 2, 0}}}},
        {"no quality leaf", "R|@MX|" + v + "|LD/MMXU1.TotW.t", {}},
        {"no time leaf", "R|@MX|" + v + "|LD/MMXU1.TotW.q", {}},
        {"last quality wins", "R|@MX|LD/a.q|" + v + "|LD/b.q|LD/c.t", {{"R|0", {1, 2, 3}}}},
        {"member with no leaves still counts", "R|@MX|@MX|" + v + "|LD/a.q|LD/a.t", {{"R|1", {0, 1, 2}}}},
        {"no member", "R|@MX", {}},
        {"value leaf matches exactly", "R|@MX|" + v + "x|LD/a.q|LD/a.t", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver61850 d;
        auto* tag = new IEC61850Tag();
        ASSERT_TRUE(tag->Init(IedTagLine("1", "TotW", "100", v, "LD/MMXU1.TotW.t", "LD/MMXU1.TotW.q")));
        d.m_vecTags.push_back(tag);
        d.BuildPositionMaps({c.description});
        EXPECT_EQ(tag->m_mapValuePos.size(), c.want.size());
        for (const auto& [key, pos] : c.want) {
            ASSERT_EQ(tag->m_mapValuePos.count(key), 1u) << key;
            EXPECT_EQ(tag->m_mapValuePos[key], pos[0]);
            EXPECT_EQ(tag->m_mapQualityPos[key], pos[1]);
            EXPECT_EQ(tag->m_mapTimePos[key], pos[2]);
        }
    }
}
