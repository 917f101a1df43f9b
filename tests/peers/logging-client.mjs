// A client of the logging service built with the pinned gRPC packages from
// src/logs/logging.proto, to check our server side against a second
// implementation of the wire format and to give the benchmark a peer.
// Usage: node logging-client.mjs NPM_DIR TARGET CA_FILE TOKEN METHOD [options]
//   NPM_DIR   folder whose node_modules holds @grpc/grpc-js and @grpc/proto-loader
//   TARGET    host:port; "localhost" and "*.localhost" are dialled on
//             127.0.0.1, the name still being the one the certificate must carry
//   CA_FILE   PEM file of the certificate authority to trust
//   TOKEN     sent as "authorization: Bearer TOKEN" ("" sends no authorization)
//   METHOD    Read or Tail
// Request fields: --query Q, --limit N, --start T, --end T, --since D,
// --reverse, --resource-group-path P, --resource-name N, --org O (end, since
// and reverse are Read's only). --json prints each entry as a two-space
// indented JSON document (fields left out when they hold their default,
// labels sorted by key) instead of its payloadText; --deadline-ms N gives the
// call a deadline.
// Prints each entry followed by a newline as it arrives. A call that ends
// with an error status prints "code <n>: <details>" on standard error and
// exits with 1.
import { createRequire } from 'node:module';
import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const usage = 'usage: node logging-client.mjs NPM_DIR TARGET CA_FILE TOKEN Read|Tail [--query Q] [--limit N] ' +
  '[--start T] [--end T] [--since D] [--reverse] [--resource-group-path P] [--resource-name N] [--org O] ' +
  '[--json] [--deadline-ms N]';

let parsed;
try {
  parsed = parseArgs({
    allowPositionals: true,
    options: {
      'query': { type: 'string' },
      'limit': { type: 'string' },
      'start': { type: 'string' },
      'end': { type: 'string' },
      'since': { type: 'string' },
      'reverse': { type: 'boolean' },
      'resource-group-path': { type: 'string' },
      'resource-name': { type: 'string' },
      'org': { type: 'string' },
      'json': { type: 'boolean' },
      'deadline-ms': { type: 'string' },
    },
  });
} catch (err) {
  console.error(`${err.message}\n${usage}`);
  process.exit(2);
}
const { values: flags, positionals } = parsed;
const [npmDir, target, caFile, token, method] = positionals;
if (positionals.length !== 5 || !['Read', 'Tail'].includes(method)) {
  console.error(usage);
  process.exit(2);
}

const require = createRequire(path.join(path.resolve(npmDir), 'package.json'));
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const protoFile = fileURLToPath(new URL('../../src/logs/logging.proto', import.meta.url));
const definition = protoLoader.loadSync(protoFile, { keepCase: true, longs: Number, enums: String, defaults: true });
const { Logging } = grpc.loadPackageDefinition(definition).logging;

// The name the certificate is checked for stays the target's host even when
// the connection goes to the loopback address.
const separator = target.lastIndexOf(':');
const host = target.slice(0, separator);
const port = target.slice(separator + 1);
const options = {};
let address = target;
if (host === 'localhost' || host.endsWith('.localhost')) {
  address = `127.0.0.1:${port}`;
  options['grpc.ssl_target_name_override'] = host;
  options['grpc.default_authority'] = target;
}
const client = new Logging(address, grpc.credentials.createSsl(fs.readFileSync(caFile)), options);

const request = {};
const copy = (flag, field, convert = (v) => v) => {
  if (flags[flag] !== undefined) request[field] = convert(flags[flag]);
};
copy('query', 'query');
copy('limit', 'limit', Number);
copy('start', 'start');
if (method === 'Read') {
  copy('end', 'end');
  copy('since', 'since');
  copy('reverse', 'reverse');
}
copy('resource-group-path', 'resourceGroupPath');
copy('resource-name', 'resourceName');
copy('org', 'org');

const metadata = new grpc.Metadata();
if (token !== '') metadata.set('authorization', `Bearer ${token}`);
const callOptions = {};
if (flags['deadline-ms'] !== undefined) callOptions.deadline = Date.now() + Number(flags['deadline-ms']);

// Defaults are left out as the binary encoding leaves them out; labels in the
// byte order of their keys (an object would put integer-like keys first).
const entryJson = (entry) => {
  const fields = [];
  for (const field of ['logName', 'payloadText', 'timestamp']) {
    if (entry[field] !== '') fields.push(`  ${JSON.stringify(field)}: ${JSON.stringify(entry[field])}`);
  }
  const resource = entry.monitoredResource;
  if (resource) {
    const inner = [];
    if (resource.monitoredResourceType !== '') {
      inner.push(`    "monitoredResourceType": ${JSON.stringify(resource.monitoredResourceType)}`);
    }
    const keys = Object.keys(resource.labels).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    if (keys.length > 0) {
      const labels = keys.map((key) => `      ${JSON.stringify(key)}: ${JSON.stringify(resource.labels[key])}`);
      inner.push(`    "labels": {\n${labels.join(',\n')}\n    }`);
    }
    fields.push(inner.length > 0 ? `  "monitoredResource": {\n${inner.join(',\n')}\n  }` : '  "monitoredResource": {}');
  }
  return fields.length > 0 ? `{\n${fields.join(',\n')}\n}` : '{}';
};

const call = client[method](request, metadata, callOptions);
call.on('data', (entry) => {
  process.stdout.write(`${flags.json ? entryJson(entry) : entry.payloadText}\n`);
});
call.on('error', (err) => {
  console.error(`code ${err.code}: ${err.details}`);
  process.exitCode = 1;
  client.close();
});
call.on('end', () => client.close());
