/*
 * Maps channel names to handlers and runs page calls against the one shared table, then turns the
 * outcomes into answer text. A handler may return raw JSON text wrapped as a binary value with a
 * marked subtype. call_answer_text splices that text into the answer unparsed, while the
 * context-taking dispatch_ipc_call parses it back into a value.
 */
#include "core/dispatch.h"

#include <algorithm>
#include <cstdint>

#include "core/ctx.h"

namespace vorlek {

void ChannelTable::add(std::string name, ChannelHandler handler) {
  // A second add under the same name replaces the first handler.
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
  // The table is built once on first use, and later calls return the same table.
  static const ChannelTable table = build_channel_table();
  return table;
}

namespace {
// Subtype of a binary value that holds JSON text.
constexpr std::uint64_t kRawJsonSubtype = 0x4A534F4E;  // "JSON"

// Invalid UTF-8 in strings is replaced instead of throwing.
std::string dump_safe(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

json raw_json(std::string_view text) {
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kRawJsonSubtype);
}

std::optional<std::string_view> raw_json_text(const json& value) {
  if (!value.is_binary()) return std::nullopt;
  const json::binary_t& b = value.get_binary();
  if (!b.has_subtype() || b.subtype() != kRawJsonSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

json resolve_raw_json(json value) {
  if (auto text = raw_json_text(value)) return json::parse(*text);
  return value;
}

Result<json> dispatch_page_call(AppCtx& ctx, const ChannelTable& table, std::string_view channel, const json& args) {
  const ChannelHandler* handler = table.find(channel);
  if (!handler) return Err{"Onbekende functie: " + std::string(channel)};
  static const json empty = json::array();
  // Arguments that are not an array reach the handler as an empty array, so each handler always
  // sees an array.
  return (*handler)(ctx, args.is_array() ? args : empty);
}

Result<json> dispatch_ipc_call(AppCtx& ctx, const ChannelTable& table, std::string_view channel, const json& args) {
  Result<json> r = dispatch_page_call(ctx, table, channel, args);
  if (r && raw_json_text(*r)) return resolve_raw_json(std::move(*r));
  return r;
}

Result<json> dispatch_ipc_call(std::string_view channel, const json& args) {
  AppCtx& ctx = app_ctx();
  return dispatch_page_call(ctx, channel_table(), channel, args);
}

std::string call_answer_text(const Result<json>& outcome) {
  if (!outcome.ok()) return dump_safe(json{{"ok", false}, {"error", outcome.error()}});
  if (auto text = raw_json_text(outcome.value())) {
    std::string out;
    out.reserve(text->size() + 24);
    out += R"({"ok":true,"value":)";
    // The stored text goes in as it is, so it must already be valid JSON for the page to read the
    // answer.
    out += *text;
    out += '}';
    return out;
  }
  // Keys in byte order, as every object the program writes.
  return R"({"ok":true,"value":)" + dump_safe(outcome.value()) + "}";
}

}  // namespace vorlek
