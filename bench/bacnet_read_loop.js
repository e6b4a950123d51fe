// The npm stack's own read loop: sequential ReadPropertyMultiple (all properties
// of AnalogValue 1) against the test device for a number of seconds.
// Usage: node bacnet_read_loop.js <device ip> <seconds>
'use strict';
const path = require('path');
const lib = require(path.join(__dirname, '..', 'tests', 'blackbox', 'npm', 'node_modules', '@bacnet-js', 'client'));
const Bacnet = lib.default;
const [ip, secondsText] = process.argv.slice(2);
const client = new Bacnet({ port: 47808, apduTimeout: 1000 });
const end = Date.now() + Number(secondsText) * 1000;
let reads = 0;
let errors = 0;
function next() {
  if (Date.now() >= end) {
    process.stdout.write(JSON.stringify({ reads, errors }) + '\n');
    client.close();
    process.exit(0);
  }
  const spec = [{ objectId: { type: lib.ObjectType.ANALOG_VALUE, instance: 1 },
                  properties: [{ id: lib.PropertyIdentifier.ALL, index: 0xffffffff }] }];
  client.readPropertyMultiple({ address: ip + ':47808' }, spec, {})
    .then(() => { reads += 1; }, () => { errors += 1; })
    .then(next);
}
next();
