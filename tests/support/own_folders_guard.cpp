// Every test binary refuses to run against the account's own folders: the
// program under test writes its settings, log, autostart entry and caches
// below HOME and the XDG folders, and scripts/test points all of them into a
// temporary folder. A run that would reach the real ones fails at once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vorlek::test {
namespace {
namespace fs = std::filesystem;

bool inside(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

class OwnFoldersGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    const passwd* pw = ::getpwuid(::getuid());
    const fs::path real = pw && pw->pw_dir ? fs::weakly_canonical(pw->pw_dir) : fs::path();
    const fs::path runtime = "/run/user/" + std::to_string(::getuid());
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      ASSERT_TRUE(value && value[0] == '/') << name << " is not set: run the tests through scripts/test";
      const fs::path p = fs::weakly_canonical(value);
      ASSERT_FALSE(!real.empty() && real != "/" && inside(p, real))
          << name << "=" << value << " lies in the account's own home " << real << ": run the tests through scripts/test";
      ASSERT_FALSE(inside(p, runtime)) << name << "=" << value << " is the account's own runtime folder";
    }
  }
};

// Compiled into every tier's binary (tests/CMakeLists.txt).
::testing::Environment* const g_guard = ::testing::AddGlobalTestEnvironment(new OwnFoldersGuard);

}  // namespace

}  // namespace vorlek::test
