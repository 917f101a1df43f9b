// A logging service built with the pinned gRPC packages from
// src/logs/logging.proto, to check what our client puts on the wire against a
// second implementation of it.
// Usage: node logging-server.mjs NPM_DIR CERT_DIR ENTRIES_FILE RECORD_FILE [options]
//   NPM_DIR       folder whose node_modules holds @grpc/grpc-js and @grpc/proto-loader
//   CERT_DIR      folder with server.pem and server-key.pem (make-test-ca.sh)
//   ENTRIES_FILE  JSON {"entries": [LogEntry...]} with the schema's field
//                 names, e.g. {"payloadText": "x", "monitoredResource":
//                 {"labels": {"k": "v"}}}
//   RECORD_FILE   every call appends one JSON line here when it arrives:
//                 {"method", "request" (every field, defaults included),
//                  "request_hex" (the received request bytes, lower-case hex),
//                  "authorization" (the metadata value or null),
//                  "deadline_seconds" (left when the call arrived, or null)}
// Options: --fail-code N ends every call with that status after
// --fail-after N entries (default 0) and the details --fail-message M.
// Serves TLS on 127.0.0.1 at a port of the system's choice, prints
// "listening on PORT" and runs until killed.
//
// Read sends the entries (reversed with `reverse`, at most `limit` when it is
// above 0) and ends; Tail sends them the same way and ends too, as nothing is
// ever appended here.
import { createRequire } from 'node:module';
import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { once } from 'node:events';
import { parseArgs } from 'node:util';

const usage = 'usage: node logging-server.mjs NPM_DIR CERT_DIR ENTRIES_FILE RECORD_FILE ' +
  '[--fail-code N] [--fail-after N] [--fail-message M]';
let parsed;
try {
  parsed = parseArgs({
    allowPositionals: true,
    options: {
      'fail-code': { type: 'string', default: '0' },
      'fail-after': { type: 'string', default: '0' },
      'fail-message': { type: 'string', default: '' },
    },
  });
} catch (err) {
  console.error(`${err.message}\n${usage}`);
  process.exit(2);
}
const { values: flags, positionals } = parsed;
if (positionals.length !== 4) {
  console.error(usage);
  process.exit(2);
}
const [npmDir, certDir, entriesFile, recordFile] = positionals;
const failCode = Number(flags['fail-code']);
const failAfter = Number(flags['fail-after']);

const require = createRequire(path.join(path.resolve(npmDir), 'package.json'));
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const protoFile = fileURLToPath(new URL('../../src/logs/logging.proto', import.meta.url));
const definition = protoLoader.loadSync(protoFile, { keepCase: true, longs: Number, enums: String, defaults: true });
const service = grpc.loadPackageDefinition(definition).logging.Logging.service;

// The bytes as they came off the wire travel with the decoded request, so the
// handler can record both: a decoded message no longer shows which fields
// were sent, nor in what order.
const received = Symbol('received bytes');
const recording = {};
for (const [name, method] of Object.entries(service)) {
  recording[name] = {
    ...method,
    requestDeserialize: (bytes) => {
      const request = method.requestDeserialize(bytes);
      request[received] = Buffer.from(bytes).toString('hex');
      return request;
    },
  };
}

const entries = JSON.parse(fs.readFileSync(entriesFile, 'utf8')).entries ?? [];

const record = (method, call) => {
  const authorization = call.metadata.get('authorization');
  const deadline = call.getDeadline();
  const deadlineMs = deadline instanceof Date ? deadline.getTime() : deadline;
  fs.appendFileSync(recordFile, `${JSON.stringify({
    method,
    request: { ...call.request },
    request_hex: call.request[received],
    authorization: authorization.length > 0 ? String(authorization[0]) : null,
    deadline_seconds: Number.isFinite(deadlineMs) ? (deadlineMs - Date.now()) / 1000 : null,
  })}\n`);
};

const serve = async (call, list) => {
  let cancelled = false;
  call.on('cancelled', () => { cancelled = true; });
  const limit = call.request.limit > 0 ? call.request.limit : list.length;
  const count = failCode !== 0 ? Math.min(limit, failAfter) : limit;
  for (const entry of list.slice(0, count)) {
    if (cancelled) return;
    if (!call.write(entry)) await once(call, 'drain');
  }
  if (failCode !== 0) {
    call.emit('error', { code: failCode, details: flags['fail-message'] });
  } else {
    call.end();
  }
};

const server = new grpc.Server();
server.addService(recording, {
  Read: (call) => {
    record('Read', call);
    serve(call, call.request.reverse ? [...entries].reverse() : entries);
  },
  Tail: (call) => {
    record('Tail', call);
    serve(call, entries);
  },
});
const credentials = grpc.ServerCredentials.createSsl(null, [{
  private_key: fs.readFileSync(path.join(certDir, 'server-key.pem')),
  cert_chain: fs.readFileSync(path.join(certDir, 'server.pem')),
}], false);
server.bindAsync('127.0.0.1:0', credentials, (err, port) => {
  if (err) {
    console.error(err.message);
    process.exit(1);
  }
  console.log(`listening on ${port}`);
});
