/*
 * Chooses one of the tool's modes from the first argument and runs it. Each Run* wrapper gives a
 * module's entry point the common ModeFn signature and turns a boolean result into 0 or 1, while
 * RunGen returns -1 on failure. kModes pairs each word with its wrapper. Select gives an index
 * into that table, and Run dispatches through it with the whole argument, so each mode parses its
 * own "_" fields.
 */
#include "ModeTable.h"

#include "ConfigGenerator.h"
#include "DataFormats.h"
#include "DatabaseModes.h"
#include "DevicePush.h"
#include "GeneratorSettings.h"
#include "K730Map.h"
#include "KeyMaker.h"
#include "QueueModes.h"
#include "RemoteDelivery.h"
#include "Utils.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <vector>

namespace {

// Extra Publish passes allowed after the first, while Publish keeps setting `retry`.
constexpr int kPublishRetries = 3;

int RunSim(const std::string& arg, ProvisContext& ctx)
{
    return QueueModes::SimulateMsgQData(arg, ctx.Out()) ? 0 : 1;
}

int RunCheckDb(const std::string& arg, ProvisContext& ctx)
{
    return DatabaseModes::CheckDb(arg, ctx);
}

int RunPopQ(const std::string& arg, ProvisContext& ctx)
{
    return QueueModes::PopTheDataMsgQ(arg, ctx.Out()) ? 0 : 1;
}

int RunPushQ(const std::string& arg, ProvisContext& ctx)
{
    return QueueModes::PushMsgQ(arg, ctx.Out()) ? 0 : 1;
}

int RunK730(const std::string&, ProvisContext& ctx)
{
    return K730Map::GenerateK730ModbusRegisterMapFile(K730Map::DefaultPath(ctx.strHomeDir), ctx.Out()) ? 0 : 1;
}

int RunDevicePush(const std::string&, ProvisContext& ctx)
{
    return DevicePush::UpdateDevices(ctx);
}

// The same StartupMap collects across every pass. A false Publish ends the mode at once without
// writing startup files. After the last pass the files are written even if `retry` is still set.
// The mode returns 0 on every path.
int RunPublish(const std::string& arg, ProvisContext& ctx)
{
    DatabaseModes::StartupMap startup;
    bool retry = false;
    if (!DatabaseModes::Publish(arg, retry, startup, ctx))
        return 0;
    for (int n = 1; retry && n <= kPublishRetries; ++n) {
        ctx.Out() << "Retry #" << n << "...\n";
        if (!DatabaseModes::Publish(arg, retry, startup, ctx))
            return 0;
    }
    DatabaseModes::WriteStartupFiles(startup, ctx);
    return 0;
}

int RunRand(const std::string& arg, ProvisContext& ctx)
{
    std::vector<std::string> fields;
    Tokenize(arg, fields, '_', true, false, false);
    // "rand_5" gives 5 keys and bare "rand" gives 1. A non-numeric or negative count such as
    // "rand_x" reads as 0 or less, and nothing is printed.
    int count = fields.size() > 1 ? atoi(fields[1].c_str()) : 1;
    if (count > 0)
        KeyMaker::GenerateRandomHexStrings(count, nullptr, nullptr, ctx.Out());
    return 0;
}

// The steps run in order and the first failure returns -1. Data format codes come first, then the
// settings file, then file generation, then delivery. m_bServerAddressNeeded is set before
// Generate, so generation knows whether the plan needs the server address.
int RunGen(const std::string&, ProvisContext& ctx)
{
    std::map<unsigned int, unsigned long> details;
    std::map<unsigned int, double> scaling;
    if (!GetDataFormatCodes(details, scaling, ctx.strHomeDir)) {
        ctx.Out() << "FATAL: Data Formats Code file is missing in the templates folder!\n";
        return -1;
    }
    GeneratorSettings settings;
    if (!settings.ReadConfig(GeneratorSettings::DefaultPath(ctx.strHomeDir), ctx.Out())) {
        ctx.Out() << "Configuration File Error\n";
        return -1;
    }
    ConfigGenerator files(ctx.strHomeDir, settings, details);
    files.m_bServerAddressNeeded = RemoteDelivery::NeedsServerAddress(settings);
    if (!files.Generate(ctx.Out()))
        return -1;
    RemoteDelivery delivery(settings, files, ctx.Out());
    return delivery.DeliverAll() ? 0 : -1;
}

// In the order the substring search tries them.
const ModeTable::Mode kModes[] = {
    {"sim", RunSim},
    {"checkdb", RunCheckDb},
    {"popq", RunPopQ},
    {"pushq", RunPushQ},
    {"k730", RunK730},
    {"u", RunDevicePush},
    {"c", RunPublish},
    {"rand", RunRand},
    {"gen", RunGen},
};
// Number of entries in kModes, computed from the array so adding a row needs no other change.
constexpr int kModeCount = sizeof(kModes) / sizeof(kModes[0]);

}  // namespace

// Gives callers the table itself; `count` receives its length.
const ModeTable::Mode* ModeTable::Modes(int& count)
{
    count = kModeCount;
    return kModes;
}

int ModeTable::Select(const std::string& arg)
{
    std::vector<std::string> fields;
    Tokenize(arg, fields, '_', true, false, false);
    if (!fields.empty()) {
        for (int i = 0; i < kModeCount; ++i)
            if (fields[0] == kModes[i].szWord)
                return i;
    }
    // Fallback when no word matches the first field exactly. "mycheck" has no exact match and
    // contains none of the earlier words, so "c" is found and RunPublish runs.
    for (int i = 0; i < kModeCount; ++i)
        if (strstr(arg.c_str(), kModes[i].szWord) != nullptr)
            return i;
    return -1;
}

int ModeTable::Run(const std::string& arg, ProvisContext& ctx)
{
    int i = Select(arg);
    // An argument naming no mode runs nothing and reports success (0).
    if (i < 0)
        return 0;
    return kModes[i].fn(arg, ctx);
}
