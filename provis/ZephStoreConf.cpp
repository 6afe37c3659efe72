#include "ZephStoreConf.h"

namespace zephstore {

bool ConfForHome(const std::string& home, std::string* conf)
{
    // The quoted line cannot hold these (install-home refuses them too).
    const std::string db = home + "/gw-qelo/db";
    if (db.find_first_of("\"\\\n") != std::string::npos)
        return false;
    std::string text = ShippedConf();
    const std::string placeholder = std::string("dir @QELO_") + "DB_DIR@";
    const size_t at = text.find(placeholder);
    if (at == std::string::npos)
        return false;
    *conf = text.replace(at, placeholder.size(), "dir \"" + db + "\"");
    return true;
}

}  // namespace zephstore
