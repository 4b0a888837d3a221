// The command line of the program and the visibility of the main window at
// start-up.
#include <gtest/gtest.h>

#include "app/setup.h"
#include "app/start.h"

namespace vorlek {
namespace {

// Only the exact words --hidden and --autostart count; a change of case, an =value suffix or a
// single dash does not.
TEST(StartupArgs, HiddenOnlyForTheExactWords) {
  struct Case {
    std::vector<std::string> argv;
    bool hidden;
  };
  const Case cases[] = {
      {{"/opt/vorlek"}, false},
      {{"/opt/vorlek", "--hidden"}, true},
      {{"/opt/vorlek", "--autostart"}, true},
      {{"/opt/vorlek", "--HIDDEN"}, false},
      {{"/opt/vorlek", "--hidden=1"}, false},
      {{"/opt/vorlek", "-hidden"}, false},
      {{"--autostart"}, true},  // the program path takes part in the scan
  };
  // Streams the last argument so a failure names the case.
  for (const Case& c : cases) EXPECT_EQ(parse_startup_args(c.argv).hidden, c.hidden) << c.argv.back();
}

// A link is an argument that starts with the scheme and "://" in any case, returned byte for byte.
// The first such argument wins, and text before the scheme disqualifies it.
TEST(StartupArgs, FirstLoginLinkKeptUnchanged) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"/opt/vorlek", "vorlek://auth?code=1"}, "vorlek://auth?code=1"},
      {{"/opt/vorlek", "VORLEK://Auth?code=X"}, "VORLEK://Auth?code=X"},
      {{"/opt/vorlek", "vorlek://"}, "vorlek://"},
      {{"/opt/vorlek", "vorlek:/"}, std::nullopt},
      {{"/opt/vorlek", "vorlek://a", "vorlek://b"}, "vorlek://a"},
      {{"/opt/vorlek", "--hidden"}, std::nullopt},
      {{"/opt/vorlek", "x vorlek://a"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_startup_args(c.argv).startup_link, c.link) << c.argv.back();
}

TEST(StartupArgs, UpdatedOnlyForTheExactWord) {
  EXPECT_TRUE(parse_startup_args({"/opt/vorlek", "--updated"}).updated);
  EXPECT_FALSE(parse_startup_args({"/opt/vorlek", "--updatedx"}).updated);
}

// A hidden start stays hidden only when the stored value is the boolean false; null, the text
// "false" and 0 leave the window visible. An updated start is always visible in these cases.
TEST(MainWindowVisibility, OnlyAStoredFalseHidesAHiddenStart) {
  struct Case {
    bool updated;
    bool hidden;
    json show;
    bool visible;
  };
  const Case cases[] = {
      {false, false, false, true},   {false, true, true, true},   {false, true, false, false},
      {false, true, nullptr, true},  {false, true, "false", true}, {false, true, 0, true},
      {true, true, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(main_window_starts_visible(c.updated, c.hidden, c.show), c.visible)
        << c.updated << c.hidden << c.show.dump();
  }
}

}  // namespace
}  // namespace vorlek
