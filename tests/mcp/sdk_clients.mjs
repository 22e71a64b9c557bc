// Drives the MCP test server (orvo_mcp_test_server) with the official MCP
// TypeScript SDK's clients over stdio: lists the tools, calls each one and
// checks that every result is well formed and holds no fake key's value.
//
//   node sdk_clients.mjs SERVER sdk-handshake   # @modelcontextprotocol/sdk 1.x, initialize
//   node sdk_clients.mjs SERVER client-handshake # @modelcontextprotocol/client 2.x, initialize
//   node sdk_clients.mjs SERVER client-stateless # 2.x, server/discover probe, 2026-07-28
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const [server, flavour] = process.argv.slice(2);
const keys = JSON.parse(execFileSync(server, ['--fake-keys'], { encoding: 'utf8' }));

async function connect() {
  if (flavour === 'sdk-handshake') {
    const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
    const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
    const client = new Client({ name: 'orvo-sdk-test', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: server, stderr: 'inherit' }));
    return { client, expected: '2025-11-25', version: () => client.transport?.protocolVersion,
             call: (params, options) => client.callTool(params, undefined, options) };
  }
  const { Client } = await import('@modelcontextprotocol/client');
  const { StdioClientTransport } = await import('@modelcontextprotocol/client/stdio');
  const mode = flavour === 'client-stateless' ? 'auto' : 'legacy';
  const client = new Client({ name: 'orvo-client-test', version: '2.0.0' },
                            { versionNegotiation: { mode } });
  await client.connect(new StdioClientTransport({ command: server, stderr: 'inherit' }));
  const expected = mode === 'auto' ? '2026-07-28' : '2025-11-25';
  return { client, expected, version: () => client.getNegotiatedProtocolVersion(),
           call: (params, options) => client.callTool(params, options) };
}

// A result is well formed: text content, a boolean isError, the structured
// content matching the text, and no key's value anywhere in it.
function checkResult(result, tool) {
  assert.ok(Array.isArray(result.content) && result.content.length > 0, `${tool}: content`);
  assert.equal(result.content[0].type, 'text', `${tool}: text content`);
  assert.equal(typeof result.isError, 'boolean', `${tool}: isError`);
  const structured = JSON.parse(result.content[0].text);
  assert.deepEqual(result.structuredContent, structured, `${tool}: structured content`);
  const whole = JSON.stringify(result);
  for (const [reference, value] of Object.entries(keys)) {
    assert.ok(!whole.includes(value), `${tool}: the value of ${reference} reached the agent`);
  }
  return structured;
}

const { client, expected, version, call } = await connect();
try {
  if (version() !== undefined) assert.equal(version(), expected, 'negotiated revision');

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name).sort(),
                   ['add_key', 'list_keys', 'report_exposure', 'run_with_keys', 'scan_for_leaks']);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', `${tool.name}: input schema`);
    assert.equal(typeof tool.description, 'string');
  }

  const listed = checkResult(await call({ name: 'list_keys', arguments: {} }), 'list_keys');
  assert.deepEqual(listed.keys.map((key) => key.reference).sort(), Object.keys(keys).sort());

  let progress = 0;
  const ran = checkResult(await call(
      { name: 'run_with_keys',
        arguments: { command: 'slow-consent', env: { STRIPE: 'demo/stripe', GITHUB: 'demo/github' } } },
      { onprogress: () => { progress += 1; }, resetTimeoutOnProgress: true }),
    'run_with_keys');
  assert.equal(ran.exitCode, 0);
  assert.equal(ran.output, 'GITHUB=[orvo:demo/github]\nSTRIPE=[orvo:demo/stripe]\n');
  assert.ok(progress > 0, 'a call that waits for consent sends progress');

  const flooded = checkResult(await call(
      { name: 'run_with_keys', arguments: { command: 'flood', env: {} } }), 'run_with_keys flood');
  assert.equal(flooded.outputCut, true);
  assert.ok(flooded.output.length < 40000);

  const denied = checkResult(await call(
      { name: 'run_with_keys', arguments: { command: 'deny', env: {} } }), 'run_with_keys deny');
  assert.equal(denied.outcome, 'denied');

  const added = checkResult(await call(
      { name: 'add_key', arguments: { project: 'demo', name: 'openai', value: 'sk-proj-HANDED1234567890' } }),
    'add_key');
  assert.equal(added.outcome, 'done');

  const reported = checkResult(await call(
      { name: 'report_exposure', arguments: { text: `leaked ${keys['demo/stripe']}` } }), 'report_exposure');
  assert.equal(reported.outcome, 'done');

  const scanned = checkResult(await call(
      { name: 'scan_for_leaks', arguments: { paths: ['/work/leaky'] } }), 'scan_for_leaks');
  assert.match(scanned.message, /^Found demo\/stripe/);

  // Cancelling a call that waits: the client's abort sends
  // notifications/cancelled, and the server goes on serving.
  const controller = new AbortController();
  const held = call({ name: 'run_with_keys', arguments: { command: 'hold', env: {} } },
                   { signal: controller.signal, onprogress: () => controller.abort('test') });
  await assert.rejects(held);
  const again = await client.listTools();
  assert.equal(again.tools.length, 5);

  console.log(`${flavour}: revision ${version() ?? expected}, ${tools.length} tools, every call well formed`);
} finally {
  await client.close();
}
