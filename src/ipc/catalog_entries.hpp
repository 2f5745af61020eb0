#pragma once
// The catalog entries of the `mcp.get_catalog` result are the context
// bundle's own records.

#include "protocol/catalog_entries.hpp"

namespace zembric::ipc {

using protocol::HookEntry;
using protocol::McpServerEntry;
using protocol::McpToolEntry;

}  // namespace zembric::ipc
