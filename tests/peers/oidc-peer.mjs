// OpenID Connect identity provider for the login tests, built on the pinned
// OAuth 2.0 mock server. Usage: node oidc-peer.mjs NPM_DIR CERT_DIR
//   NPM_DIR   folder whose node_modules holds oauth2-mock-server
//   CERT_DIR  folder with server.pem and server-key.pem (make-test-ca.sh)
// Serves HTTPS on 127.0.0.1 at a port of the system's choice, with the issuer
// https://localhost:PORT, prints "listening on PORT" and runs until killed.
//
// On top of the mock's behaviour:
// - tokens carry preferred_username (the password grant's user name, else
//   "johndoe") and groups;
// - a refresh token is accepted only if this server issued it;
// - the client "form-only-client" is refused when it authenticates with an
//   Authorization header (it must send client_id as a form parameter).
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmDir, certDir] = process.argv.slice(2);
if (!npmDir || !certDir) {
  console.error('usage: node oidc-peer.mjs NPM_DIR CERT_DIR');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(npmDir), 'package.json'));
const { OAuth2Server } = require('oauth2-mock-server');

const server = new OAuth2Server(path.join(certDir, 'server-key.pem'), path.join(certDir, 'server.pem'));
await server.issuer.keys.generate('RS256');
await server.start(0, '127.0.0.1');
const port = server.address().port;
server.issuer.url = `https://localhost:${port}`;

const basicClientId = (req) => {
  const header = req.headers.authorization || '';
  if (!header.startsWith('Basic ')) return undefined;
  const decoded = Buffer.from(header.slice(6), 'base64').toString('utf8');
  return decodeURIComponent(decoded.split(':')[0].replace(/\+/g, ' '));
};

server.service.on('beforeTokenSigning', (token, req) => {
  const username = req.body && typeof req.body.username === 'string' ? req.body.username : 'johndoe';
  token.payload.preferred_username = username;
  token.payload.groups = ['org-a', 'org-b'];
});

const issuedRefreshTokens = new Set();
server.service.on('beforeResponse', (response, req) => {
  if (basicClientId(req) === 'form-only-client') {
    response.statusCode = 401;
    response.body = { error: 'invalid_client', error_description: 'Client authentication must use client_id' };
    return;
  }
  if (req.body.grant_type === 'refresh_token' && !issuedRefreshTokens.has(req.body.refresh_token)) {
    response.statusCode = 400;
    response.body = { error: 'invalid_grant', error_description: 'Invalid refresh token' };
    return;
  }
  if (response.statusCode === 200 && response.body.refresh_token) {
    issuedRefreshTokens.add(response.body.refresh_token);
  }
});

const stop = async () => {
  await server.stop();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

console.log(`listening on ${port}`);
