"""A pymodbus RTU slave on a serial device, as a process of its own so a test
can make it go silent by killing it.

    modbus_rtu_slave.py DEVICE BAUD

Every unit is served alike: holding registers 0..99 hold 1000 + address, input
registers 0..99 hold 2000 + address, coils 0..99 are on at even addresses;
addresses from 100 on answer the illegal-address exception. Prints "ready"."""
import asyncio
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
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
    asyncio.get_running_loop().create_task(announce())
    await StartAsyncSerialServer(context(), framer=ModbusRtuFramer, port=sys.argv[1], baudrate=int(sys.argv[2]))


asyncio.run(main())
