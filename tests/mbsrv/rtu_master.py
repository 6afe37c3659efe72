#!/usr/bin/python3
"""pymodbus as an independent Modbus RTU master for the server tests.

Reads holding registers --start .. --start + --count - 1 of each unit of
--units in turn, --reads times in all, over a serial line (--serial DEVICE
--baud RATE, 8N1) or RTU over TCP (--tcp PORT on 127.0.0.1), without
retries, and prints one line per read:
  <unit>: <value> <value> ...
or
  <unit>: error <what>
"""
import argparse
import logging
import sys

from pymodbus.client import ModbusSerialClient, ModbusTcpClient
from pymodbus.transaction import ModbusRtuFramer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--serial")
    ap.add_argument("--baud", type=int, default=9600)
    ap.add_argument("--tcp", type=int)
    ap.add_argument("--units", default="1")
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--reads", type=int, default=1)
    args = ap.parse_args()
    logging.basicConfig(level=logging.CRITICAL, stream=sys.stderr)
    common = {"framer": ModbusRtuFramer, "timeout": 1, "retries": 0}
    if args.serial:
        client = ModbusSerialClient(port=args.serial, baudrate=args.baud, bytesize=8, parity="N", stopbits=1,
                                    **common)
    else:
        client = ModbusTcpClient("127.0.0.1", port=args.tcp, **common)
    if not client.connect():
        print("error: cannot connect", flush=True)
        return 1
    units = [int(u) for u in args.units.split(",")]
    for i in range(args.reads):
        unit = units[i % len(units)]
        try:
            rr = client.read_holding_registers(args.start, args.count, slave=unit)
            if rr.isError():
                print(f"{unit}: error {rr}", flush=True)
            else:
                print(f"{unit}: " + " ".join(str(v) for v in rr.registers), flush=True)
        except Exception as e:  # pylint: disable=broad-except
            print(f"{unit}: error {e}", flush=True)
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
