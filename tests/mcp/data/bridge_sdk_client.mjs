// The official MCP SDK client driving `zembric-daemon mcp-bridge` over stdio.
// Arguments: the peers folder (tests/peers), the daemon program, the JSON
// object of variables the bridge needs, and the delegation id. Prints one
// JSON object with what it saw.
import { createRequire } from "node:module";

const [, , peers, daemon, envJson, delegationId] = process.argv;
const sdk = `${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport, getDefaultEnvironment } = await import(`${sdk}/client/stdio.js`);
const require = createRequire(`${peers}/package.json`);
const Ajv = require("ajv");

const transport = new StdioClientTransport({
  command: daemon,
  args: ["mcp-bridge", "--delegation-id", delegationId],
  env: { ...getDefaultEnvironment(), ...JSON.parse(envJson) },
  stderr: "ignore",
});
const client = new Client({ name: "zembric-bridge-check", version: "1.0.0" });
const unparsed = [];
transport.onerror = (error) => unparsed.push(String(error));
await client.connect(transport);

const out = { server: client.getServerVersion() };
const { tools } = await client.listTools();
const ajv = new Ajv({ strict: false });
out.tools = tools.map((tool) => {
  ajv.compile(tool.inputSchema);
  return tool.name;
});

const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args });
  return { text: result.content.map((c) => c.text).join(""), isError: result.isError === true };
};
out.read = await call("read", { path: "/etc/hostname" });
out.bash = await call("bash", { command: "rm -rf /" });
out.proxy = await call("mcp__notes__call", { tool: "add", args: {} });
out.write = await call("write", { path: "/a", content: "b" });
await client.ping();
out.transportErrors = unparsed;
await client.close();
console.log(JSON.stringify(out));
