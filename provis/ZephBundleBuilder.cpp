/*
 * Turns the device query's rows into bundle folders. Build empties the bundle root, validates each
 * device row, records the startup link command and gwagent.cfg names for the caller, and groups
 * drivers by master-address folder and device MAC. WriteFolder then queries each driver's tags and
 * writes one folder's tag CSVs, template, key file and type file. Any failed check or write
 * returns at once with a message, leaving whatever was already written under the emptied root.
 * Keys come from the injected KeyMaker, and only their identities reach out_.
 */
#include "ZephBundleBuilder.h"

#include "FileOps.h"
#include "PgQuery.h"
#include "Utils.h"
#include "ZephConfigRules.h"

#include <set>

using zephcfg::DriverKind;

ZephBundleBuilder::ZephBundleBuilder(std::string home, std::ostream& out, KeyMaker newKey, std::string runStamp)
    : home_(std::move(home)), out_(out), newKey_(std::move(newKey)), stamp_(std::move(runStamp))
{
}

std::string ZephBundleBuilder::DeviceQuery()
{
    // Build reads the columns by position: 0 protocol, 1 device id, 2 login name, 3 source type, 4
    // gateway address, 5 the password field holding type and MAC, 6 config queue holding the
    // master MAC.
    return "SELECT protocols.name,devices.id,devices.login_name,"
           "devices.source_type,gateways.ip_address,devices.dev_password,gateways.config_queue"
           " FROM devices"
           " INNER JOIN device_types ON devices.device_type_id = device_types.id"
           " INNER JOIN protocols ON device_types.protocol_id = protocols.id"
           " INNER JOIN gateway_device_map ON devices.id = gateway_device_map.device_id"
           " INNER JOIN gateways ON gateways.id = gateway_device_map.gateway_id"
           " WHERE devices.status_id=1 and "
           " gateway_device_map.status_id=1 and "
           " devices.monitoring_type='ONLINE'"
           // Rows in a fixed order, so the same database gives the same bundles.
           " ORDER BY devices.id, gateways.id";
}

std::string ZephBundleBuilder::TagQuery(const std::string& deviceId)
{
    // Returns 24 columns whose literal values fill fixed positions for TagLine; WriteFolder checks
    // columns 0, 1, 20 and 23 (id, name, channel, deadband). deviceId is pasted in as text, and
    // Build passes only ids that passed IsDecimalId.
    return "SELECT device_asset_map.asset_detail_id,asset_details.tag_name,"
           "device_type_details.register,device_type_details.function_code,"
           "16,1,0,0,0,1,"
           "device_details.poll_interval,"
           "1800,9000,100,'ascend_descend',"
           "21600,"
           "register_format.format_code,"
           "0,"
           "0,0,"
           "device_type_details.devicechannel,'','',"
           "device_details.deadband"
           " FROM device_asset_map"
           " INNER JOIN device_details ON device_asset_map.device_detail_id = device_details.id"
           " INNER JOIN asset_details ON device_asset_map.asset_detail_id = asset_details.id"
           " INNER JOIN device_type_details ON device_details.device_type_detail_id = device_type_details.id"
           " INNER JOIN register_format ON device_type_details.register_format_id = register_format.id"
           " WHERE device_asset_map.status_id=1 and"
           " device_details.device_id=" +
           deviceId + " ORDER BY device_asset_map.asset_detail_id";
}

bool ZephBundleBuilder::Query(PGconn* conn, const std::string& sql, std::vector<std::vector<std::string>>& rows)
{
    PgQuery q;
    // The retry settings are copied from the public fields for each query.
    q.attempts = queryAttempts;
    q.pauseMs = retryPauseMs;
    return q.Run(conn, sql, {}, rows, out_);
}

bool ZephBundleBuilder::NewKey(std::string& key)
{
    // An empty key counts as a failure, the same as a false return.
    if (newKey_(key) && !key.empty())
        return true;
    out_ << "FATAL: Unable to make a pre-shared key (random source failed); nothing is published\n";
    return false;
}

ZephBundleBuilder::Result ZephBundleBuilder::Build(PGconn* conn, std::map<std::string, std::string>& startup,
                                                   std::map<std::string, std::string>& gwagentCfgs)
{
    const std::string root = BundleRoot();
    // The root is emptied on each run, so folders of devices the query no longer returns do not
    // survive.
    if (!fileops::MakeDirs(root) || !fileops::EmptyFolder(root))
        return WriteFailed(root);

    const std::string sql = DeviceQuery();
    out_ << "[" << sql << "]\n";
    std::vector<std::vector<std::string>> rows;
    if (!Query(conn, sql, rows)) {
        out_ << "FATAL: Unable to read the devices from the database; nothing is published\n";
        return Result::Fatal;
    }

    std::map<std::string, std::string> deviceTypes;         // MAC -> type
    std::map<std::string, std::vector<Driver>> folders;     // a_b_c_d/MAC -> drivers
    std::set<std::string> masterFolders;                    // a_b_c_d/master MAC
    for (auto& row : rows) {
        // A short row is padded with empty fields, which then fail the checks instead of indexing
        // out of range.
        row.resize(7);
        const std::string &protocol = row[0], &id = row[1], &login = row[2], &source = row[3], &master = row[4];
        DriverKind kind;
        std::string message, type, mac;
        if (!zephcfg::ChooseDriverKind(source, protocol, kind, message) ||
            !zephcfg::SplitTypeAndMac(row[5], type, mac, message)) {
            out_ << message;
            return Result::Fatal;
        }
        if (!zephcfg::IsDecimalId(id)) {
            out_ << "Invalid device id [" << id << "]\n";
            return Result::Fatal;
        }
        if (!zephcfg::IsMasterAddress(master)) {
            out_ << "Master Gateway address [" << master << "] of device [" << id
                 << "] is not an IPv4 address. Provide correct address in 'IP Address' field !\n";
            return Result::Fatal;
        }
        // The command depends only on the master address, so several devices of one master write
        // the same entry.
        startup[master] = home_ + "/gw-qelo/bins/link-qelo " + master;
        gwagentCfgs[mac + "_" + type + "_gwagent.cfg"] = master;
        std::string masterMac = row[6];
        // Only the master MAC is uppercased here, before it is validated and used in names.
        for (char& c : masterMac)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (!ValidateMAC(masterMac)) {
            out_ << "Mater Gateway [" << master
                 << "] has indvalid MAC address. Provide correct address in 'Config Queue' field !\n";
            return Result::Fatal;
        }
        gwagentCfgs[masterMac + "_gw_gwagent.cfg"] = master;

        std::string fixedLogin;
        if (!zephcfg::CheckLoginName(kind, login, fixedLogin, message)) {
            out_ << "Device [" << id << "] has invalid port parameters [" << login << "] in 'Login Name': " << message
                 << "\n";
            return Result::Fatal;
        }
        // A reordered login is reported but does not stop the run; the reordered form is used.
        if (fixedLogin != login)
            out_ << "Device [" << id << "]: serial parameters [" << login << "] written in the transport's order ["
                 << fixedLogin << "]\n";

        // The first type seen for a MAC fixes it. A later row with another type ends the run
        // before any folder is written under the emptied root.
        auto known = deviceTypes.find(mac);
        if (known == deviceTypes.end()) {
            deviceTypes[mac] = type;
        } else if (known->second != type) {
            out_ << "FATAL: There exists atleast two devices configured with different device types.\n"
                 << "       Check the 'Dev Password' column of Devices and ensure devtype (k730,gw,pd,mgw etc) is "
                    "same for a given MAC address\n"
                 << "       old[" << known->second << "] - new[" << type << "]\n";
            return Result::DeviceTypeConflict;
        }
        const std::string folder = zephcfg::AddressToFolder(master);
        Driver d;
        std::string key;
        // Each device row gets a fresh key.
        if (!NewKey(key))
            return Result::Fatal;
        d.deviceId = id;
        // Identity, ':', then the key; MAC m, type t, program word w and id 7 give the identity
        // "m_t_w_7".
        d.pskLine = mac + "_" + type + "_" + kind.programWord + "_" + id + ":" + key;
        d.driverLine = zephcfg::DriverLine(kind, id, fixedLogin);
        d.deviceType = type;
        folders[folder + "/" + mac].push_back(d);
        // The master folder is recorded even when the master runs no driver.
        masterFolders.insert(folder + "/" + masterMac);
    }
    out_ << "\n";

    // Every master gets its own folder, empty template when it runs no driver.
    for (const auto& m : masterFolders) {
        if (!fileops::MakeDirs(root + m) || !fileops::CreateEmptyFile(root + m + "/config_template.cfg"))
            return WriteFailed(root + m + "/config_template.cfg");
    }
    // std::map iterates in key order, so folders are written in a fixed order.
    for (const auto& [key, drivers] : folders) {
        Result r = WriteFolder(conn, key, drivers);
        if (r != Result::Built)
            return r;
    }
    return Result::Built;
}

ZephBundleBuilder::Result ZephBundleBuilder::WriteFolder(PGconn* conn, const std::string& key,
                                                         const std::vector<Driver>& drivers)
{
    // The keys stay out of the output.
    std::string lines;
    // Everything after the first ':' of a key line is masked in the log.
    for (const auto& d : drivers)
        lines += d.deviceId + "\n" + d.pskLine.substr(0, d.pskLine.find(':')) + ":****\n" + d.driverLine + "\n" +
                 d.deviceType + "\n";
    out_ << "fp=[" << key << "]\n" << "sp=[" << lines << "]\n\n";
    // key has the form "a_b_c_d/MAC"; the part after the slash is the MAC.
    const std::string mac = key.substr(key.find('/') + 1);
    const std::string folder = BundleRoot() + key;
    if (!fileops::MakeDirs(folder))
        return WriteFailed(folder);

    std::string templateText, pskText;
    for (const auto& d : drivers) {
        const std::string sql = TagQuery(d.deviceId);
        out_ << "[" << sql << "]\n";
        std::vector<std::vector<std::string>> rows;
        if (!Query(conn, sql, rows)) {
            // A bundle without this driver would silently stop its values.
            out_ << "FATAL: Unable to read the tags of device [" << d.deviceId << "]; nothing is published\n";
            return Result::Fatal;
        }
        // A driver with no tags gets no CSV, template line or key line, but the folder still gets
        // the agent key and all three files.
        if (rows.empty())
            continue;
        std::string tags;
        // Step numbers start at 100 for each driver and rise by one per tag.
        int step = 100;
        for (auto& cols : rows) {
            cols.resize(24);
            if (!zephcfg::IsDecimalId(cols[0]) || !zephcfg::IsTagColumnText(cols[1]) ||
                !zephcfg::IsTagColumnText(cols[20]) || !zephcfg::IsTagColumnText(cols[23])) {
                out_ << "Tag [" << cols[0] << "] of device [" << d.deviceId
                     << "] has a ',' or a line break in its name, channel or deadband !\n";
                return Result::Fatal;
            }
            tags += zephcfg::TagLine(cols, step++) + "\n";
        }
        const std::string tagFile = folder + "/tags" + d.deviceId + ".csv";
        if (!fileops::WriteFileAtomically(tagFile, tags))
            return WriteFailed(tagFile);
        templateText += d.driverLine + "\n";
        pskText += d.pskLine + "\n";
    }
    std::string agentKey;
    if (!NewKey(agentKey))
        return Result::Fatal;
    // The agent identity uses the first driver's type, which is the same for every driver of a
    // MAC, plus the run stamp.
    pskText += mac + "_" + drivers.front().deviceType + "_gwagent_0_" + stamp_ + ":" + agentKey + "\n";
    const struct {
        std::string name, text;
        int mode;
    } files[] = {{"config_template.cfg", templateText, 0644},
                 {"psk_file", pskText, 0600},
                 {"dev_type", drivers.front().deviceType + "\n", 0644}};
    for (const auto& f : files)
        if (!fileops::WriteFileAtomically(folder + "/" + f.name, f.text, f.mode))
            return WriteFailed(folder + "/" + f.name);
    return Result::Built;
}

ZephBundleBuilder::Result ZephBundleBuilder::WriteFailed(const std::string& path)
{
    // A bundle missing a file would be handed over as if whole.
    out_ << "FATAL: Unable to write [" << path << "]; nothing is published\n";
    return Result::Fatal;
}
