// The page channels: an exact-match table from channel name to handler.
// Each subsystem adds its own channels with a register_*_channels function.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlek {

struct AppCtx;

using ChannelHandler = std::function<Result<json>(AppCtx& ctx, const json& args)>;

class ChannelTable {
 public:
  void add(std::string name, ChannelHandler handler);
  const ChannelHandler* find(std::string_view name) const;
  std::vector<std::string> names() const;  // sorted

 private:
  std::unordered_map<std::string, ChannelHandler> handlers_;
};

// Builds the table with every channel of the program (src/app/channels.cpp).
ChannelTable build_channel_table();
// The table, built once on first use.
const ChannelTable& channel_table();

// Exact, case-sensitive match; an unknown name answers
// "Onbekende functie: <name>". `args` is the call's argument array. The
// value is plain JSON (raw answers parsed back).
Result<json> dispatch_ipc_call(AppCtx& ctx, const ChannelTable& table, std::string_view channel,
                               const json& args);
// The page path: takes the published context (required) and the full table.
// A channel may answer with raw JSON text (raw_json), which call_answer_text
// writes out as it is.
Result<json> dispatch_ipc_call(std::string_view channel, const json& args);
Result<json> dispatch_page_call(AppCtx& ctx, const ChannelTable& table, std::string_view channel, const json& args);

// The answer the page gets: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string call_answer_text(const Result<json>& outcome);

// Channels of the application core itself.
void register_core_channels(ChannelTable& table);

}  // namespace vorlek
