"""A pymodbus slave for the Modbus black-box tests, run as its own
process so that a test can make it disappear by killing it.

    modbus_peer.py tcp PORT        Modbus TCP on 127.0.0.1:PORT
    modbus_peer.py rtu DEVICE [BAUD]  Modbus RTU on a serial device (a pty of socat), 38400 baud by default

Every unit is served with the same tables: holding registers 0..99 hold
1000 + address, input registers 0..99 hold 2000 + address, coils 0..99 are on
at even addresses. Addresses from 100 on answer the illegal-address exception.
Prints "ready" once it serves."""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer

logging.disable(logging.CRITICAL)


def context():
    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * 100),
        co=ModbusSequentialDataBlock(0, [i % 2 == 0 for i in range(100)]),
        hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(100)]),
        ir=ModbusSequentialDataBlock(0, [2000 + i for i in range(100)]),
        zero_mode=True)
    return ModbusServerContext(slaves=slave, single=True)


async def announce():
    await asyncio.sleep(0.3)
    print("ready", flush=True)


async def main():
    kind, where = sys.argv[1], sys.argv[2]
    asyncio.get_running_loop().create_task(announce())
    if kind == "tcp":
        await StartAsyncTcpServer(context(), address=("127.0.0.1", int(where)), allow_reuse_address=True)
    else:
        baud = int(sys.argv[3]) if len(sys.argv) > 3 else 38400
        await StartAsyncSerialServer(context(), framer=ModbusRtuFramer, port=where, baudrate=baud)


asyncio.run(main())
