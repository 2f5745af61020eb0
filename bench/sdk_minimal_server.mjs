// The SDK's own minimal stdio MCP server with one tool: the yardstick of
// mcp_initialize_cost.py. Argument: the peers folder (tests/peers).
const peers = process.argv[2];
const sdk = `${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm`;
const { McpServer } = await import(`${sdk}/server/mcp.js`);
const { StdioServerTransport } = await import(`${sdk}/server/stdio.js`);

const server = new McpServer({ name: "minimal", version: "1.0.0" });
server.tool("echo", "Echoes its input.", async () => ({ content: [{ type: "text", text: "ok" }] }));
await server.connect(new StdioServerTransport());
