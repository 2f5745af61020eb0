// The official MCP SDK client driving `zembric-daemon mcp-serve` over stdio.
// Arguments: the peers folder (tests/peers), the daemon program, the JSON
// object of variables the server needs, and the Task ID the scripted user
// daemon knows. Prints one JSON object with what it saw.
import { createRequire } from "node:module";

const [, , peers, daemon, envJson, taskId] = process.argv;
const sdk = `${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport, getDefaultEnvironment } = await import(`${sdk}/client/stdio.js`);
const require = createRequire(`${peers}/package.json`);
const Ajv = require("ajv");
const addFormats = require("ajv-formats");

const transport = new StdioClientTransport({
  command: daemon,
  args: ["mcp-serve"],
  env: { ...getDefaultEnvironment(), ...JSON.parse(envJson) },
  stderr: "ignore",
});
const client = new Client({ name: "zembric-sdk-check", version: "1.0.0" });
await client.connect(transport);

const out = { server: client.getServerVersion(), instructions: client.getInstructions() };

const { tools } = await client.listTools();
const ajv = new Ajv({ strict: true });
addFormats(ajv);
out.tools = tools.map((tool) => {
  ajv.compile(tool.inputSchema);  // throws on a schema that is not valid JSON Schema
  return tool.name;
});

const call = async (name, args = {}) => {
  const result = await client.callTool({ name, arguments: args });
  return { text: result.content.map((c) => c.text).join(""), isError: result.isError };
};

// The user daemon holds this result back until the observatory is asked:
// ping must be answered while it waits.
let slowDone = false;
const slow = call("zembric_task_result", { taskId, timeoutSeconds: 30 }).then((r) => {
  slowDone = true;
  return r;
});
await client.ping();
out.pingAnsweredWhileBusy = !slowDone;
out.observatory = await call("zembric_observatory");
out.slowResult = await slow;

out.session = [
  await call("zembric_session_start", { idleMinutes: 5 }),
  await call("zembric_session_status"),
  await call("zembric_session_stop"),
];
out.submit = await call("zembric_submit_task", { prompt: "summarise the README" });
out.list = await call("zembric_task_list", { size: 3 });
out.search = await call("zembric_quorbin_search", { domainTag: "c++ & rust", status: "OPEN" });
out.refused = await call("zembric_feed_react", { postId: "../x", emoji: "\u{1F525}" });
out.unknown = await call("zembric_nothing");

await client.close();
console.log(JSON.stringify(out));
