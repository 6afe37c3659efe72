#!/usr/bin/python3
"""Independent Modbus slave for the driver tests (pymodbus).

Every unit id answers with a known pattern so tests can predict each value:
  holding register i  = (unit * 100 + i + base) & 0xFFFF
  input register i    = (0x8000 + unit * 10 + i + base) & 0xFFFF
  coil i              = (i + unit + base) % 3 == 0
  discrete input i    = (i + unit + base) % 2 == 1
Register 50 and 51 of every unit hold the 32-bit value 0x12345678 + base,
high word first.

Modes: tcp (Modbus TCP), rtutcp (RTU frames over TCP).  Serial lines are
served by linking a pty to an rtutcp listener with socat.
"""
import argparse
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

SIZE = 1000


def unit_context(unit, base):
    hr = [(unit * 100 + i + base) & 0xFFFF for i in range(SIZE)]
    value32 = (0x12345678 + base) & 0xFFFFFFFF
    hr[50] = value32 >> 16
    hr[51] = value32 & 0xFFFF
    ir = [(0x8000 + unit * 10 + i + base) & 0xFFFF for i in range(SIZE)]
    co = [(i + unit + base) % 3 == 0 for i in range(SIZE)]
    di = [(i + unit + base) % 2 == 1 for i in range(SIZE)]
    return ModbusSlaveContext(
        hr=ModbusSequentialDataBlock(0, hr),
        ir=ModbusSequentialDataBlock(0, ir),
        co=ModbusSequentialDataBlock(0, co),
        di=ModbusSequentialDataBlock(0, di),
        zero_mode=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["tcp", "rtutcp"], default="tcp")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--units", default="1")
    ap.add_argument("--base", type=int, default=0)
    args = ap.parse_args()
    logging.basicConfig(level=logging.CRITICAL, stream=sys.stderr)
    units = [int(u) for u in args.units.split(",")]
    context = ModbusServerContext(
        slaves={u: unit_context(u, args.base) for u in units}, single=False)
    framer = ModbusRtuFramer if args.mode == "rtutcp" else ModbusSocketFramer
    StartTcpServer(context=context, address=("127.0.0.1", args.port),
                   framer=framer, allow_reuse_address=True,
                   ignore_missing_slaves=True)


if __name__ == "__main__":
    main()
