// A BACnet/IP device for the black-box tests, built on the npm BACnet stack.
// Usage: node bacnet_device.js <interface ip> <broadcast ip> <device id>
// Prints one JSON line per event the test watches: whoIs, write.
'use strict';
const path = require('path');
const Bacnet = require(path.join(__dirname, 'npm', 'node_modules', '@bacnet-js', 'client')).default;
const { ApplicationTag, ObjectType, PropertyIdentifier, ErrorClass, ErrorCode, EngineeringUnits } =
  require(path.join(__dirname, 'npm', 'node_modules', '@bacnet-js', 'client'));

const [iface, broadcast, deviceIdText] = process.argv.slice(2);
const deviceId = Number(deviceIdText);
const client = new Bacnet({ port: 47808, interface: iface, broadcastAddress: broadcast, apduTimeout: 1000 });
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const real = (v) => [{ type: ApplicationTag.REAL, value: v }];
const objects = {
  [`${ObjectType.DEVICE}:${deviceId}`]: {
    [PropertyIdentifier.OBJECT_NAME]: [{ type: ApplicationTag.CHARACTER_STRING, value: 'Test device' }],
  },
  [`${ObjectType.ANALOG_VALUE}:1`]: {
    [PropertyIdentifier.PRESENT_VALUE]: real(21.5),
    [PropertyIdentifier.UNITS]: [{ type: ApplicationTag.ENUMERATED, value: EngineeringUnits.DEGREES_CELSIUS }],
    [PropertyIdentifier.OBJECT_NAME]: [{ type: ApplicationTag.CHARACTER_STRING, value: 'Supply' }],
  },
  [`${ObjectType.ANALOG_INPUT}:0`]: {
    [PropertyIdentifier.PRESENT_VALUE]: real(3.25),
  },
  [`${ObjectType.BINARY_VALUE}:1`]: {
    [PropertyIdentifier.PRESENT_VALUE]: [{ type: ApplicationTag.ENUMERATED, value: 0 }],
  },
  [`${ObjectType.MULTI_STATE_VALUE}:1`]: {
    [PropertyIdentifier.PRESENT_VALUE]: [{ type: ApplicationTag.UNSIGNED_INTEGER, value: 2 }],
  },
};
const objectIds = Object.keys(objects).map((k) => {
  const [type, instance] = k.split(':').map(Number);
  return { type, instance };
});

client.on('whoIs', (msg) => {
  say({ event: 'whoIs' });
  client.iAmResponse({ address: msg.header.sender.address }, deviceId, 0, 999);
});

client.on('readProperty', (msg) => {
  const { objectId, property } = msg.payload;
  const receiver = msg.header.sender;
  if (objectId.type === ObjectType.DEVICE && property.id === PropertyIdentifier.OBJECT_LIST) {
    const list = objectIds.map((o) => ({ type: ApplicationTag.OBJECTIDENTIFIER, value: o }));
    client.readPropertyResponse(receiver, msg.invokeId, objectId, property, list);
    return;
  }
  client.errorResponse(receiver, msg.service, msg.invokeId, ErrorClass.PROPERTY, ErrorCode.UNKNOWN_PROPERTY);
});

let rpmCount = 0;
// The load benchmark asks how many ReadPropertyMultiple requests were answered.
process.on('SIGUSR2', () => say({ event: 'count', rpm: rpmCount }));

client.on('readPropertyMultiple', (msg) => {
  rpmCount += 1;
  const receiver = msg.header.sender;
  const values = msg.payload.properties.map((spec) => {
    const props = objects[`${spec.objectId.type}:${spec.objectId.instance}`] || {};
    return {
      objectId: spec.objectId,
      values: Object.keys(props).map((id) => ({
        property: { id: Number(id), index: 0xffffffff },
        value: props[id],
      })),
    };
  });
  client.readPropertyMultipleResponse(receiver, msg.invokeId, values);
});

client.on('writeProperty', (msg) => {
  const receiver = msg.header.sender;
  const { objectId, value } = msg.payload;
  const props = objects[`${objectId.type}:${objectId.instance}`];
  const written = value.value[0];
  say({ event: 'write', type: objectId.type, instance: objectId.instance, property: value.property.id,
        tag: written.type, value: written.value, priority: value.priority });
  if (!props) {
    client.errorResponse(receiver, msg.service, msg.invokeId, ErrorClass.OBJECT, ErrorCode.UNKNOWN_OBJECT);
    return;
  }
  props[value.property.id] = [written];
  client.simpleAckResponse(receiver, msg.service, msg.invokeId);
});

client.on('error', (e) => say({ event: 'error', text: String(e) }));
client.on('listening', () => say({ event: 'listening' }));
