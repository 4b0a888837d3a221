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
// "Onbekende functie: <name>". `args` is the call's argument array.
Result<json> dispatch_ipc_call(AppCtx& ctx, const ChannelTable& table, std::string_view channel,
                               const json& args);
// The page path: takes the published context (required) and the full table.
Result<json> dispatch_ipc_call(std::string_view channel, const json& args);

// Channels of the application core itself.
void register_core_channels(ChannelTable& table);

}  // namespace vorlek
