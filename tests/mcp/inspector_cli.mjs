// Drives the MCP test server (orvo_mcp_test_server) with the MCP
// Inspector's command-line mode (@modelcontextprotocol/inspector --cli):
// tools/list, then tools/call of each tool, checking that each answer is a
// well-formed result that holds no fake key's value.
//
//   node inspector_cli.mjs SERVER
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const [server] = process.argv.slice(2);
const inspector = fileURLToPath(new URL('node_modules/.bin/mcp-inspector', import.meta.url));
const keys = JSON.parse(execFileSync(server, ['--fake-keys'], { encoding: 'utf8' }));

function inspect(...args) {
  const out = execFileSync(inspector, ['--cli', server, ...args],
                           { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], timeout: 60000 });
  for (const [reference, value] of Object.entries(keys)) {
    assert.ok(!out.includes(value), `the value of ${reference} reached the Inspector`);
  }
  return JSON.parse(out);
}

function callTool(name, args) {
  const toolArgs = Object.entries(args).flatMap(([key, value]) =>
    ['--tool-arg', `${key}=${typeof value === 'string' ? value : JSON.stringify(value)}`]);
  const result = inspect('--method', 'tools/call', '--tool-name', name, ...toolArgs);
  assert.equal(result.content[0].type, 'text', `${name}: text content`);
  assert.equal(typeof result.isError, 'boolean', `${name}: isError`);
  assert.deepEqual(result.structuredContent, JSON.parse(result.content[0].text), `${name}: structured`);
  return result;
}

const { tools } = inspect('--method', 'tools/list');
assert.deepEqual(tools.map((tool) => tool.name).sort(),
                 ['add_key', 'list_keys', 'report_exposure', 'run_with_keys', 'scan_for_leaks']);

assert.equal(callTool('list_keys', {}).structuredContent.keys.length, Object.keys(keys).length);
const ran = callTool('run_with_keys', { command: 'print-env', env: { STRIPE: 'demo/stripe' } });
assert.equal(ran.structuredContent.output, 'STRIPE=[orvo:demo/stripe]\n');
assert.equal(callTool('add_key', { project: 'demo', name: 'openai', value: 'sk-proj-HANDED1234567890' })
                 .structuredContent.outcome, 'done');
assert.equal(callTool('report_exposure', { text: `leaked ${keys['demo/stripe']}` }).isError, false);
assert.match(callTool('scan_for_leaks', { paths: ['/work/leaky'] }).structuredContent.message,
             /^Found demo\/stripe/);
const refused = callTool('run_with_keys', { command: 'print-env', env: { X: 'demo/none' } });
assert.equal(refused.isError, true);

console.log(`inspector --cli: ${tools.length} tools listed, each called, every result well formed`);
