// The stdio transport as the process shows it, with no client library in
// between: every line on standard output is one JSON-RPC 2.0 message, and
// the end of standard input ends the process at once, with status 0, even
// while a call still waits for consent (its answer is dropped).
//
//   node stdio_raw.mjs SERVER
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';

const [server] = process.argv.slice(2);
const child = spawn(server, [], { stdio: ['pipe', 'pipe', 'pipe'] });
let stdout = '';
child.stdout.setEncoding('utf8').on('data', (chunk) => { stdout += chunk; });
child.stderr.resume();

const send = (message) => child.stdin.write(`${typeof message === 'string' ? message : JSON.stringify(message)}\n`);
send({ jsonrpc: '2.0', id: 1, method: 'initialize',
       params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
send({ jsonrpc: '2.0', method: 'notifications/initialized' });
send({ jsonrpc: '2.0', id: 2, method: 'tools/call',
       params: { name: 'run_with_keys', arguments: { command: 'hold', env: {} }, _meta: { progressToken: 7 } } });
send('this is not JSON');
send({ jsonrpc: '2.0', id: 3, method: 'ping' });

// Wait for the ping's answer and a progress notification, then end input.
const deadline = Date.now() + 20000;
while (!(stdout.includes('"id":3') && stdout.includes('notifications/progress')) && Date.now() < deadline) {
  await new Promise((resolve) => setTimeout(resolve, 20));
}
const started = Date.now();
child.stdin.end();
const status = await new Promise((resolve) => child.on('exit', (code) => resolve(code)));
assert.equal(status, 0, 'exit status at the end of input');
assert.ok(Date.now() - started < 5000, 'the server exits promptly at the end of input');

const lines = stdout.split('\n');
assert.equal(lines.pop(), '', 'every message ends with a line feed');
const messages = lines.map((line) => JSON.parse(line));
for (const message of messages) assert.equal(message.jsonrpc, '2.0');
const ids = messages.filter((message) => 'id' in message).map((message) => message.id);
assert.deepEqual(ids, [1, null, 3], 'initialize, the parse error and ping are answered; the held call is not');
assert.equal(messages.find((message) => message.id === null).error.code, -32700);
const progress = messages.filter((message) => message.method === 'notifications/progress');
assert.ok(progress.length > 0 && progress.every((message) => message.params.progressToken === 7));
console.log(`stdio: ${messages.length} lines, all JSON-RPC; exit ${status} at the end of input`);
