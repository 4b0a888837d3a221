// The session token in a real desktop keyring (gnome-keyring-daemon on a
// private bus), the 0600 file where none answers, and a token that an older
// version left in settings.json moving into the keyring.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app_ctx.h"
#include "core/ctx.h"
#include "core/store.h"
#include "online/api.h"
#include "platform/keyring.h"
#include "support/keyring_daemon.h"
#include "support/test_util.h"

namespace vorlek {
namespace {

// What the service itself holds for the program's token.
std::string items_in_keyring(test::KeyringDaemon& keyring) {
  return keyring.bus()
      .call("org.freedesktop.secrets", "/org/freedesktop/secrets",
            {"--method", "org.freedesktop.Secret.Service.SearchItems", "{'key': 'session-token'}"})
      .out;
}

TEST(Keyring, TokenLivesInTheKeyringAndAFileLeftBehindMovesIn) {
  test::KeyringDaemon keyring;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  test::TempDir dir;

  // A token written while no keyring answered moves in at the next load.
  test::write_file(dir.path() / "session-token.secret", "from-file");
  platform::SecretVault vault("session-token", dir.path());
  EXPECT_EQ(vault.load(), "from-file");
  EXPECT_TRUE(vault.used_keyring());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session-token.secret"));
  EXPECT_NE(items_in_keyring(keyring).find("/collection/login/"), std::string::npos);

  ASSERT_TRUE(vault.store("T0K"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session-token.secret"));
  EXPECT_EQ(platform::SecretVault("session-token", dir.path()).load(), "T0K");
  ASSERT_TRUE(vault.store(""));
  EXPECT_EQ(platform::SecretVault("session-token", dir.path()).load(), std::nullopt);
  EXPECT_EQ(items_in_keyring(keyring).find("/collection/login/"), std::string::npos);
}

TEST(Keyring, WithoutAKeyringAPrivateFileHoldsTheToken) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  test::TempDir dir;
  platform::SecretVault vault("session-token", dir.path(), std::chrono::seconds(5));
  EXPECT_EQ(vault.load(), std::nullopt);
  ASSERT_TRUE(vault.store("T0K"));
  EXPECT_FALSE(vault.used_keyring());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "session-token.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::SecretVault("session-token", dir.path()).load(), "T0K");
  ASSERT_TRUE(vault.store(""));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "session-token.secret"));
}

TEST(Keyring, ATokenInAnOlderSettingsFileMovesIntoTheKeyringAtStart) {
  test::KeyringDaemon keyring;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  test::DataHome home;
  const auto file = home.root() / "settings.json";
  test::write_file(file, json{{"token", "OLD"}, {"user", {{"username", "ada"}}}}.dump());
  AppCtxOptions options;
  options.settings_file = file;

  {
    std::shared_ptr<AppCtx> ctx = build_app_ctx(options);
    EXPECT_EQ(ctx->account->token(), "OLD");
    EXPECT_EQ(json::parse(test::read_file(file))["token"], json());
    EXPECT_NE(items_in_keyring(keyring).find("/collection/login/"), std::string::npos);
  }
  // The next start finds it in the keyring; signing out clears it there.
  std::shared_ptr<AppCtx> ctx = build_app_ctx(options);
  EXPECT_EQ(ctx->account->token(), "OLD");
  EXPECT_EQ(get_settings(*ctx->store)["loggedIn"], true);
  ctx->account->clear();
  EXPECT_EQ(items_in_keyring(keyring).find("/collection/login/"), std::string::npos);
  EXPECT_EQ(build_app_ctx(options)->account->token(), "");
}

}  // namespace
}  // namespace vorlek
