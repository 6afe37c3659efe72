/*
 * Reads the data-format template under the home directory into two maps keyed by format code: one
 * holds a packed word of bit size, start bit and flag bits, the other the scale. A line with a bad
 * code is logged and skipped. A short line or any other bad field logs its reason and fails the
 * load, but entries already stored from earlier lines stay in the maps. An unreadable or empty
 * file fails at once.
 */
#include "DataFormats.h"

#include "CLog.h"
#include "Utils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

void LogLine(const std::string& text)
{
    // A program that has not made its logger yet still gets the reason on
    // standard output.
    if (m_pLog) {
        m_pLog->Log(text.c_str());
    } else {
        // This logger is never given Init, so it writes the line to standard output and is gone
        // after it.
        CLog fallback;
        fallback.Log(text.c_str());
    }
}

// Whole value of a field that passes IsNumber, or false when out of range.
bool FieldInRange(const std::string& field, long long lo, long long hi, long long& value)
{
    if (!IsNumber(field))
        return false;
    // Cleared first so that an overflow, which strtoll signals through ERANGE, is not confused
    // with an older error.
    errno = 0;
    value = strtoll(field.c_str(), nullptr, 10);
    return errno == 0 && value >= lo && value <= hi;
}

} // namespace

bool GetDataFormatCodes(std::map<unsigned int, unsigned long>& details,
                        std::map<unsigned int, double>& scaling, const std::string& home)
{
    std::string path = home + DATA_FORMATS_FILE;
    std::vector<std::string> lines;
    if (!ReadFileIntoVector(path.c_str(), lines, '#', true) || lines.empty())
        return false;

    for (const std::string& line : lines) {
        std::vector<std::string> f;
        Tokenize(line, f, ',', false, true, true);
        if (f.size() < 7) {
            LogLine("Invalid format code line found in the template file!. Minimum fields count didn't meet!");
            return false;
        }
        long long code = 0;
        // Codes are held in 16 bits: anything wider would alias another code.
        if (!FieldInRange(f[0], 0, 65535, code)) {
            LogLine("Invalid format code[" + f[0] + "] in template file!. Valid range [1 - 0xFFFFFFFF]");
            continue;
        }
        // Code 0 passes the range check but is dropped without a log line.
        if (code == 0)
            continue;

        char* end = nullptr;
        double scale = strtod(f[1].c_str(), &end);
        // NaN or infinity would turn every value of the code into text that
        // no JSON reader accepts.
        if (end == f[1].c_str() || scale == 0.0 || !std::isfinite(scale)) {
            LogLine("Bad Scaling = [" + f[1] +
                    "] in template file! Valid range [valid float/int values like 0.01 or 0.005 or 1 or 10 etc.]");
            return false;
        }
        long long size = 0, start = 0, sign = 0, bswap = 0, rswap = 0;
        if (!FieldInRange(f[2], 1, 64, size)) {
            LogLine("Bad Data Size In Bits = [" + f[2] + "] in template file! Valid range [1 - 64]");
            return false;
        }
        // The upper bound follows the size just read: a size of 16 allows start bits 0 through 15.
        if (!FieldInRange(f[3], 0, size - 1, start)) {
            LogLine("Bad Start Bit Position = [" + f[3] +
                    "] in template file! Valid range [0 through (Data Size In Bits - 1)]");
            return false;
        }
        if (!FieldInRange(f[4], 0, 1, sign)) {
            LogLine("Bad Signed = [" + f[4] + "] in template file! Valid range [1 or 0]");
            return false;
        }
        if (!FieldInRange(f[5], 0, 1, bswap)) {
            LogLine("Bad ByteSwap = [" + f[5] + "] in template file! Valid range [1 or 0]");
            return false;
        }
        if (!FieldInRange(f[6], 0, 1, rswap)) {
            LogLine("Bad RegisterSwap = [" + f[6] + "] in template file! Valid range [1 or 0]");
            return false;
        }
        // Size sits in the low bits, the start bit is shifted up by FMT_START_BIT_SHIFT, and each
        // set flag ORs in its own bit.
        unsigned long word = static_cast<unsigned long>(size) |
                             (static_cast<unsigned long>(start) << FMT_START_BIT_SHIFT) |
                             (sign ? FMT_SIGNED : 0) | (bswap ? FMT_BYTE_SWAP : 0) |
                             (rswap ? FMT_REGISTER_SWAP : 0);
        // A code repeated on a later line replaces the earlier entry in both maps.
        details[static_cast<unsigned int>(code)] = word;
        scaling[static_cast<unsigned int>(code)] = scale;
    }
    return true;
}
