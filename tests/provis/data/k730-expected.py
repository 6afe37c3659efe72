#!/usr/bin/python3
# Writes k730-expected.csv: the k730 register map as its layout tables give
# it, written out independently of the tool (block starts taken from the
# tables, not chained). Run once by hand; the test compares the tool's file
# with the committed result byte for byte.
import sys

FC = {2: "2,Input Status Registers", 3: "3,Holding Registers", 4: "4,Input Registers"}
rows = ["Function Code,Function Code Name,Device Tag Name,Start Address,Start Address in Hex, "
        "Register Count, Data Format Code, Units, Description"]


def row(fc, name, addr, count=1, fmt=3, units="", desc=""):
    rows.append('%s,%s,%d,0x%04X,%d,%d,%s,"%s"' % (FC[fc], name, addr, addr, count, fmt, units, desc))
    return addr + count


def grid(fc, name, addr, inner, count=1, fmt=3, desc=""):
    for g in range(1, 9):
        for c in range(1, inner + 1):
            addr = row(fc, "%s_%02d_%02d" % (name, g, c), addr, count, fmt, "", desc)
    return addr


def pair(fc, first, last, prefix=""):
    row(fc, prefix + "UNUSED_START", first)
    row(fc, prefix + "UNUSED_END", last)


# Function code 2
a = grid(2, "RO_Status", 0, 8, fmt=1, desc="0 = relay not energized; 1 = relay energized")
assert a == 64
a = grid(2, "DI_Status", 64, 16, fmt=1, desc="0 = input OFF; 1 = input ON")
assert a == 192

# Function code 3, system configurations 0..1023
a = row(3, "LOGGING_ENABLE", 0, desc="0 = Disable; 1 = Enable Not Logging; 2 =  Logging")
a = row(3, "LOGGING_RATE", a)
for eth in ("ETH0", "ETH1"):
    if eth == "ETH1":
        a = row(3, "ETH1_SERVICE_ENABLE", a, fmt=2)
    for part in ("IPADDRESS", "SUBNET", "GATEWAY", "DNS"):
        for b in range(1, 5):
            a = row(3, "%s_%s_BYTE_%d" % (eth, part, b), a, fmt=2)
    a = row(3, eth + "_CONFIG", a)
assert a == 37
pair(3, 37, 1023)

# FO configurations 1024..1535
a = grid(3, "FO_INPUT_ENABLE", 1024, 8, desc="0 = disabled; 1 = enabled")
a = grid(3, "FO_OFFSET", a, 8, fmt=18, desc="Temperature x 100. Signed 16-bit Value. User-defined offset")
pair(3, 1152, 1535)

# AO configurations 1536..2559
a = grid(3, "AO_TYPE", 1536, 16, desc="Define: 0 = 4-20 mA; 1 = 0-10 V; 2 = 0-20 mA; 3 = 0-5 V")
a = grid(3, "AO_ERROR_VALUE", a, 16, desc="Define: 0 = min value; 1 = max value; 2 = Toggle max/min 1Hz")
a = grid(3, "AO_MIN_VALUE_OUTPUT", a, 16, fmt=18, desc="Temperature x 100. Signed 16-bit Value. User-defined")
a = grid(3, "AO_MAX_VALUE_OUTPUT", a, 16, fmt=18, desc="Temperature x 100. Signed 16-bit Value. User-defined")
pair(3, 2048, 2559)

# AI configurations 2560..3199
a = grid(3, "AI_INPUT_ENABLE", 2560, 10, desc="0 = disabled; 1 = enabled")
a = grid(3, "AI_RAW_MIN", a, 10, desc="Is this ADC min count?")
a = grid(3, "AI_RAW_MAX", a, 10, desc="Is this ADC max count?")
a = grid(3, "AI_SCALED_MIN", a, 10, fmt=18, desc="Is this Min Temp Value (eg. -100.00 deg C? - Temperature x 100")
a = grid(3, "AI_SCALED_MAX", a, 10, fmt=18, desc="Is this Max Temp Value (eg.  150.00 deg C? - Temperature x 100")
pair(3, 2960, 3199)

# RO configurations 3200..3455
a = grid(3, "RO_MODE", 3200, 8, desc="0 = normal, 1 = fail safe (energized by default)")
pair(3, 3264, 3455)

# Bushing modules 3456..4455
side = [("ANG_%s_HRLY_AVG" % p, 101, "deg") for p in ("A_B", "B_C", "C_A")]
side += [("PH_%s_CUR_HRLY_AVG" % p, 105, "mA") for p in "ABC"]
side += [("PH_%s_VOLT_HRLY_AVG" % p, 106, "kV") for p in "ABC"]
side += [("ANG_%s" % p, 101, "deg") for p in ("A_B", "B_C", "C_A")]
side += [("PH_%s_CUR" % p, 105, "mA") for p in "ABC"]
side += [("PH_%s_VOLT" % p, 106, "kV") for p in "ABC"]
side += [("UNBAL_CUR_AMPL", 101, "%"), ("UNBAL_PH_ANG", 101, "%"), ("DEVICE_STATUS", 3, "%"),
         ("ALARM_WARN_STATUS", 3, "%")]
tand = [("TAND_CHG_PH_%s" % p, 101, "%") for p in "ABC"] + [("CAP_CHG_PH_%s" % p, 101, "%") for p in "ABC"]
tand += [("TAND_PH_%s" % p, 101, "%") for p in "ABC"]
side += tand + [("CAP_PH_%s" % p, 101, "pF") for p in "ABC"]
side += [(n + "_HRLY_AVG", f, u) for (n, f, u) in tand]
side += [("CAP_PH_%s_HRLY_AVG" % p, 101, "pF") for p in "ABC"]
assert len(side) == 46
descs = {"DEVICE_STATUS": "0-base measure, 1-no signal, 2-measure, 3-side off, 4-phase error",
         "ALARM_WARN_STATUS": "0-normal, 1-warning, 2-alarm",
         "OBJ_STATE": "-1-not controlled, 0-normal, 1-warning, 2-alarm",
         "DETECT": "if module is detectable (used by K730)",
         "ID": "5-bit ID (used by K730)"}
module = ["DEVICE_SERIAL_NUM", "SYS_CLK_YEAR", "SYS_CLK_MONTH", "SYS_CLK_DAY", "SYS_CLK_HOUR", "SYS_CLK_MINS",
          "SYS_CLK_SECS", "FIRMWAR_VERSION", "STATE_RELAY", "STATE_LED", "WARN_LED", "ALARM_LED", "OBJ_STATE",
          "YEAR_UPTIME", "MONTH_UPTIME", "DAY_UPTIME", "HOUR_UPTIME", "MINS_UPTIME", "SECS_UPTIME", "DETECT", "ID"]
for m in range(1, 5):
    a = 3456 + (m - 1) * 201
    for s in ("HV", "LV"):
        for (n, f, u) in side:
            one = n in ("DEVICE_STATUS", "ALARM_WARN_STATUS")
            a = row(3, "BM_%s_%s_%02d" % (n, s, m), a, 1 if one else 2, f, u, descs.get(n, ""))
    for n in module:
        f = {"FIRMWAR_VERSION": 15, "OBJ_STATE": 6}.get(n, 3)
        a = row(3, "BM_%s_X_%02d" % (n, m), a, 1, f, "", descs.get(n, ""))
assert a == 4260
pair(3, 4260, 4455, "BM_")

# Function code 4, system data 0..1023
a = row(4, "ERROR_CODE", 0)
a = row(4, "DEVICE_TYPE", a)
a = row(4, "DEVICE_SERIAL_NUMBER", a, 2, 4, "", "MSW in first Reg and LSW in 2nd")
for n in ("NO_OF_FO_CHANNELS", "NO_OF_AO_CHANNELS", "NO_OF_RELAY_OUTPUTS", "NO_OF_DI_INPUTS", "NO_OF_AI_CHANNELS",
          "SOFTWAR_VERSION_MAJOR", "SOFTWAR_VERSION_MINOR"):
    a = row(4, n, a)
a = row(4, "SYSTEM_DATE_YY", a, 1, 6, "", "Year - 2000")
a = row(4, "SYSTEM_DATE_MM", a, desc="1 to 12")
a = row(4, "SYSTEM_DATE_DD", a, desc="1 to 31")
a = row(4, "SYSTEM_TIME", a, 2, 4, "", "Time in secs (0 to 24*60*60 - 1)")
a = row(4, "INTERNAL_TEMP", a, 1, 18, "", "Temperature x 100. Signed 16-bit Value")
for c in range(1, 16, 2):
    a = row(4, "DEV_NAME_CHARS_%d_%d" % (c, c + 1), a, desc="Device Name chars")
for c in range(1, 16, 2):
    a = row(4, "DEV_LOC_CHARS_%d_%d" % (c, c + 1), a, desc="Device Location chars")
assert a == 33
pair(4, 33, 1023)

# FO data 1024..1663
a = grid(4, "FO_STATUS", 1024, 8, desc="0 = Valid; 2 = Disabled; 3 = No Signal")
a = grid(4, "FO_TEMPERATURE", a, 8, fmt=18, desc="Temperature x 100. Signed 16-bit Value")
a = grid(4, "FO_SIGNAL_STRENGTH", a, 8, desc="0-100%")
a = grid(4, "FO_GAIN", a, 8, desc="Internal Use")
a = grid(4, "FO_AMPLITUDE", a, 8, desc="Internal Use")
pair(4, 1344, 1663)

# AI data 1664..2463
a = grid(4, "AI_STATUS", 1664, 10, desc="0 = Valid; 2 = Disabled; 3 = No Signal")
a = grid(4, "AI_INPUT_TYPE", a, 10, desc="Define: 0 = 4-20 mA; 1 = 0-10 V; 2 = 0-20 mA; 3 = 0-5 V")
a = grid(4, "AI_SCALED_VALUE", a, 10, fmt=18, desc="Temperature x 100. Signed 16-bit Value")
a = grid(4, "AI_RAW_VALUE", a, 10, desc="Internal Use")
a = grid(4, "AI_SCALED_VALUE_FLOAT", a, 10, 2, 101, "Scaled Value in Float")
assert a == 2144
pair(4, 2144, 2463)

assert len(rows) == 2555
sys.stdout.write("".join(r + "\n" for r in rows))
