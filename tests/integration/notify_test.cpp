// Desktop notifications against a mock notification server on a private bus.
#include "platform/notify.h"

#include <gtest/gtest.h>

#include "support/private_bus.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

TEST(Notify, BodyIsEscapedAndAMissingServerIsIgnored) {
  test::PrivateBus bus;
  test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());

  // Nobody serves notifications yet: nothing happens, nothing breaks.
  platform::show_notification("Vorlek", "eerste");

  bus.add_template("notification_daemon", "org.freedesktop.Notifications");
  platform::show_notification("Vorlek", "<b>Jan</b> & Piet vinden je clip leuk");
  test::RunResult calls = bus.call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   {"--method", "org.freedesktop.DBus.Mock.GetCalls"});
  ASSERT_EQ(calls.exit_code, 0) << calls.err;
  EXPECT_NE(calls.out.find("'Notify'"), std::string::npos) << calls.out;
  EXPECT_NE(calls.out.find("'Vorlek'"), std::string::npos);
  EXPECT_NE(calls.out.find("&lt;b&gt;Jan&lt;/b&gt; &amp; Piet vinden je clip leuk"), std::string::npos) << calls.out;
  EXPECT_EQ(calls.out.find("eerste"), std::string::npos);
}

}  // namespace
}  // namespace vorlek
