// The Discord presence's channels. Not built yet: the calls say so.
#include "app/online_channels.h"
#include "core/dispatch.h"

namespace vorlek {
namespace {

constexpr const char* kNotYet = "De Discord-koppeling kan nog niet in deze versie.";

}  // namespace

void register_discord_channels(ChannelTable& t) {
  t.add("discord:status", [](AppCtx&, const json&) -> Result<json> { return Err{kNotYet}; });
  t.add("discord:retry", [](AppCtx&, const json&) -> Result<json> { return Err{kNotYet}; });
}

}  // namespace vorlek
