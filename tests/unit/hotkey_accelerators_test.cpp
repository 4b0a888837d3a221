// The accelerator texts the settings page writes when keys are pressed
// (tests/unit/golden/hotkey_accelerators.json, shared with the page test of
// keyToAcc) against the program's two readers: the global-shortcut service,
// whose refusal fails the settings write, and the hook/poller grammar.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/json.h"
#include "platform/x11_keys.h"
#include "triggers/hotkeys.h"

namespace vorlek {
namespace {

TEST(HotkeyAccelerators, PageTextsAreWhatTheProgramRegisters) {
  std::ifstream in(std::string(VORLEK_SOURCE_DIR) + "/tests/unit/golden/hotkey_accelerators.json");
  ASSERT_TRUE(in.good());
  const json cases = json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string acc = c.at("acc").get<std::string>();
    const json& ev = c.at("event");
    const bool ctrl = ev.value("ctrlKey", false), shift = ev.value("shiftKey", false), alt = ev.value("altKey", false);
    SCOPED_TRACE(acc);

    const auto grab = platform::parse_accelerator(acc);
    ASSERT_EQ(grab.has_value(), c.at("grab").get<bool>());
    if (grab) {
      EXPECT_EQ(grab->ctrl, ctrl);
      EXPECT_EQ(grab->shift, shift);
      EXPECT_EQ(grab->alt, alt);
      EXPECT_FALSE(grab->super);  // the Windows key is never recorded
    }

    const auto hook = parse_hotkey(acc, "clip");
    ASSERT_EQ(hook.has_value(), c.contains("vk"));
    if (!hook) continue;
    EXPECT_EQ(hook->vk, c.at("vk").get<std::uint32_t>());
    EXPECT_EQ(hook->ctrl, ctrl);
    EXPECT_EQ(hook->shift, shift);
    EXPECT_EQ(hook->alt, alt);
    // Both readers mean the same physical key.
    ASSERT_TRUE(grab);
    const auto syms = platform::keysyms_of_vk(hook->vk);
    EXPECT_NE(std::find(syms.begin(), syms.end(), grab->keysym), syms.end());
  }
}

}  // namespace
}  // namespace vorlek
