// Random call envelopes through the dispatcher: no crash, no hang, and every
// answer is either a value or an error text.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "library/library.h"
#include "recorder/capture_services.h"
#include "recorder/recorder.h"
#include "support/test_util.h"

using namespace vorlek;

namespace {

json random_json(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 2 ? 5 : 7);
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng()) - (1LL << 31);
    case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    case 4: return rng() % 3 == 0 ? json(std::numeric_limits<std::uint64_t>::max()) : json(rng() % 1000);
    case 5: {
      std::string s;
      for (int i = rng() % 12; i > 0; --i) s += static_cast<char>(rng() % 256);
      return s;
    }
    case 6: {
      json a = json::array();
      for (int i = rng() % 4; i > 0; --i) a.push_back(random_json(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (int i = rng() % 4; i > 0; --i) o[std::to_string(rng() % 50)] = random_json(rng, depth + 1);
      return o;
    }
  }
}

// Channels left out: those that reach outside the process (opening links,
// files and dialogs, the clipboard, sound, the buffer, the network, settings
// that move the library to any folder or write the autostart entry) and those
// that take no arguments but start programs on every call.
bool safe_to_fuzz(const std::string& name) {
  static const std::set<std::string> skipped = {
      "rec:start",        "rec:restart",     "rec:save",         "rec:screenshot", "rec:toggleRecord",
      "upd:install",      "lib:show",        "lib:openDir",      "lib:import",     "lib:copyFile",
      "lib:drag",         "test:log",        "app:copy",         "app:testSound",  "app:openExternal",
      "app:openLog",      "app:pickFile",    "settings:chooseDir", "settings:testCam", "settings:encoders",
      "settings:devices", "audio:apps",      "audio:available",  "win:min",        "win:max",
      "win:close",        "settings:set",
  };
  return !skipped.count(name) && name.rfind("test:", 0) != 0;
}

}  // namespace

TEST(DispatchFuzz, TenThousandRandomCalls) {
  test::DataHome home;
  AppCtx ctx;
  ctx.store = load_settings();
  ctx.store->set("saveDir", (home.root() / "clips").string());
  ctx.library = std::make_shared<ClipLibrary>(ctx.store);
  load_library(*ctx.library);
  ctx.recorder = std::make_shared<Recorder>(ctx.store, std::make_shared<BasicCaptureServices>());
  const ChannelTable& table = channel_table();
  std::vector<std::string> names;
  for (const auto& n : table.names()) {
    if (safe_to_fuzz(n)) names.push_back(n);
  }
  std::mt19937 rng(12345);
  int answered = 0, refused = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string ch;
    if (!names.empty() && rng() % 2 == 0) {
      ch = names[rng() % names.size()];
    } else {
      for (int k = rng() % 16; k > 0; --k) ch += static_cast<char>(rng() % 128);
    }
    json args = rng() % 5 == 0 ? random_json(rng, 0) : json::array();
    for (int k = rng() % 4; k > 0; --k) {
      if (args.is_array()) args.push_back(random_json(rng, 1));
    }
    Result<json> r = Err{""};
    ASSERT_NO_THROW(r = dispatch_ipc_call(ctx, table, ch, args)) << ch << " " << args.dump(-1, ' ', false, json::error_handler_t::replace);
    (r.ok() ? answered : refused)++;
  }
  EXPECT_EQ(answered + refused, 10000);
  EXPECT_GT(refused, 0);
}
