#include "core/dispatch.h"

#include <algorithm>

#include "core/ctx.h"

namespace vorlek {

void ChannelTable::add(std::string name, ChannelHandler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

const ChannelHandler* ChannelTable::find(std::string_view name) const {
  auto it = handlers_.find(std::string(name));
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> ChannelTable::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

const ChannelTable& channel_table() {
  static const ChannelTable table = build_channel_table();
  return table;
}

Result<json> dispatch_ipc_call(AppCtx& ctx, const ChannelTable& table, std::string_view channel, const json& args) {
  const ChannelHandler* handler = table.find(channel);
  if (!handler) return Err{"Onbekende functie: " + std::string(channel)};
  static const json empty = json::array();
  return (*handler)(ctx, args.is_array() ? args : empty);
}

Result<json> dispatch_ipc_call(std::string_view channel, const json& args) {
  AppCtx& ctx = app_ctx();
  return dispatch_ipc_call(ctx, channel_table(), channel, args);
}

}  // namespace vorlek
