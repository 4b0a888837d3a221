// The updater's check and download against the cloud double's update routes:
// what it refuses to install, what a failure leaves behind (nothing), the
// progress it reports, and one check at a time.
#include <gtest/gtest.h>

#include <future>

#include "core/store.h"
#include "online/updater.h"
#include "support/cloud_double.h"
#include "support/test_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh data home, cloud double, settings store and updater, while the temporary
// folder and the TMPDIR that points at it are shared by the whole suite and held in static
// members.
class UpdaterCheck : public ::testing::Test {
 protected:
  // They are made with new so they outlive every test; TMPDIR is pointed at the suite's own folder
  // so leftovers() sees only what the updater writes there.
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    tmpdir_ = new ScopedEnv("TMPDIR", tmp_->path().string());
  }
  // Deleted in reverse order of creation: TMPDIR is restored before the folder it named is
  // removed.
  static void TearDownTestSuite() {
    delete tmpdir_;
    delete tmp_;
  }

  void SetUp() override {
    store = load_settings_from(home.data() / "settings.json");
    // The trailing slash is part of the base address that the updater's update routes are built
    // on.
    store->set("serverUrl", cloud.url() + "/");
    updater = std::make_shared<Updater>(store);
    // The status hook appends under mu because progress_steps reads statuses under the same lock.
    updater->update_status_hook.fill([this](const json& s) {
      std::lock_guard<std::mutex> g(mu);
      statuses.push_back(s);
    });
    updater->update_ready_hook.fill([this](const std::string& v) { ready_versions.push_back(v); });
  }

  // The descriptor for `content` served as `name`, with its real digest.
  void serve(const std::string& version, const std::string& name, const std::string& content, bool chunked = false) {
    // The digest is taken over the exact served bytes, so the descriptor's sha512 matches and only
    // the tests that break it on purpose fail verification.
    Sha512Base64 digest;
    digest.update(content.data(), content.size());
    serve_yml("version: " + version + "\npath: " + name + "\nsha512: " + digest.finish() + "\n", {{name, content}},
              chunked);
  }
  void serve_yml(const std::string& yml, const json& files = json::object(), bool chunked = false) {
    // Patching the update to null first drops the previous descriptor, so a new files map replaces
    // the old one instead of being combined with it.
    cloud.patch_state({{"extra", {{"update", nullptr}}}});
    json update = {{"yml", yml}, {"files", files}, {"chunked", chunked}};
    cloud.patch_state({{"extra", {{"update", update}}}});
  }

  // Every file the updater left in the temporary folder.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& dir : fs::directory_iterator(tmp_->path())) {
      // rfind with position 0 is a prefix test: only folders named vorlek-update-… are searched,
      // and every file inside them, at any depth, counts as left over.
      if (dir.path().filename().string().rfind("vorlek-update-", 0) != 0) continue;
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Keeps only the "downloading" statuses, in the order reported, so the ready status's final 1 is
  // not among them.
  std::vector<double> progress_steps() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<double> out;
    for (const json& s : statuses) {
      if (s["status"] == "downloading") out.push_back(s["progress"].get<double>());
    }
    return out;
  }

  static TempDir* tmp_;
  static ScopedEnv* tmpdir_;
  DataHome home;
  CloudDouble cloud;
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<Updater> updater;
  std::mutex mu;
  std::vector<json> statuses;
  std::vector<std::string> ready_versions;
};

TempDir* UpdaterCheck::tmp_ = nullptr;
ScopedEnv* UpdaterCheck::tmpdir_ = nullptr;

TEST_F(UpdaterCheck, RefusedAndFailedUpdatesLeaveNothingToStart) {
  const std::string installer = "#!/bin/sh\nexit 0\n";
  Sha512Base64 d;
  d.update(installer.data(), installer.size());
  const std::string sha = d.finish();
  struct Case {
    std::string yml;
    std::string error;
  };
  // Each descriptor breaks exactly one thing: a field missing, an empty digest, a plain-http path,
  // a version that climbs out of its folder, a file the double does not serve, or a wrong digest
  // of the right length.
  const Case cases[] = {
      {"path: a\nsha512: " + sha + "\n", "latest.yml zonder versie"},
      {"version: 2.4.0\nsha512: " + sha + "\n", "latest.yml zonder bestand"},
      {"version: 2.4.0\npath: a\n", "latest.yml zonder controlegetal (sha512): update geweigerd"},
      {"version: 2.4.0\npath: a\nsha512: ''\n", "latest.yml zonder controlegetal (sha512): update geweigerd"},
      {"version: 2.4.0\npath: http://192.0.2.1/a\nsha512: " + sha + "\n", "Download geweigerd: geen beveiligd adres (https)"},
      {"version: 9.0.0/../../x\npath: a\nsha512: " + sha + "\n", "latest.yml met ongeldige versie"},
      {"version: 2.4.0\npath: ontbreekt\nsha512: " + sha + "\n", "Download mislukt: HTTP 404"},
      {"version: 2.4.0\npath: a\nsha512: " + std::string(88, 'A') + "\n",
       "Update beschadigd (controlegetal klopt niet). Wordt later opnieuw geprobeerd."},
  };
  for (const Case& c : cases) {
    serve_yml(c.yml, {{"a", installer}});
    json st = check_for_update(*updater, true);
    EXPECT_EQ(st["status"], "error") << c.yml;
    EXPECT_EQ(st["error"], c.error) << c.yml;
    EXPECT_FALSE(updater->installer()) << c.yml;
    // gtest evaluates the streamed message only when the expectation fails, so front() is read
    // only when leftovers is non-empty.
    EXPECT_TRUE(leftovers().empty()) << c.yml << leftovers().front();
  }
  EXPECT_TRUE(ready_versions.empty());

  // The descriptor missing, too large, or the installer cut off.
  cloud.patch_state({{"extra", {{"update", nullptr}}}});
  // With no update state the descriptor route itself answers 404, which is reported as the server
  // being unreachable.
  EXPECT_EQ(check_for_update(*updater, true)["error"], "Updateserver niet bereikbaar: HTTP 404");
  cloud.fault({{"path", "/updates/latest.yml"}, {"big", 200000}, {"times", 1}});
  json big = check_for_update(*updater, true);
  // dump() of a json string keeps its quotes, so the prefix checked starts with a quote character;
  // the rest of the message is not fixed.
  EXPECT_EQ(big["error"].dump().rfind("\"Updateserver niet bereikbaar: ", 0), 0u) << big;
  serve("2.4.0", "a", installer);
  // Every try: a reused connection that breaks is tried again once.
  cloud.fault({{"path", "/updates/a"}, {"reset", true}});
  json cut = check_for_update(*updater, true);
  EXPECT_EQ(cut["error"].dump().rfind("\"Download mislukt: ", 0), 0u) << cut;
  cloud.clear_faults();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterCheck, ANewerVersionIsDownloadedVerifiedAndReady) {
  // 2 MiB in 64 KiB pieces, with its length: progress in steps over 2 %.
  const std::string installer = "#!/bin/sh\nexit 0\n#" + std::string(2 * 1024 * 1024, 'x') + "\n";
  serve("v2.4.0", "linux/Vorlek Setup+2.4.0", installer);
  json st = check_for_update(*updater, true);
  EXPECT_EQ(st["status"], "ready") << st;
  EXPECT_EQ(st["available"], "v2.4.0");
  EXPECT_EQ(st["progress"], 1);
  EXPECT_EQ(ready_versions, std::vector<std::string>{"v2.4.0"});
  const std::vector<double> steps = progress_steps();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_LE(steps.size(), 52u);
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GT(steps[i], steps[i - 1] + 0.02);

  ASSERT_TRUE(updater->installer());
  const fs::path file = *updater->installer();
  // The saved name is made from the version, not from the served path "linux/Vorlek Setup+2.4.0".
  EXPECT_EQ(file.filename(), "Vorlek-Setup-v2.4.0");
  EXPECT_EQ(read_file(file), installer);
  // Both the installer and its folder must be exactly owner read, write and execute, with nothing
  // for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto log = cloud.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["target"].get<std::string>().rfind("/updates/latest.yml?t=", 0), 0u);
  // The space and the '+' in the served path are percent-encoded in the request target.
  EXPECT_EQ(log[1]["target"], "/updates/linux/Vorlek%20Setup%2B2.4.0");
  // The descriptor request carries no Authorization header.
  EXPECT_EQ(CloudDouble::header(log[0], "Authorization"), std::nullopt);

  // Ready: another check, manual or not, asks nothing and changes nothing.
  cloud.clear_log();
  EXPECT_EQ(check_for_update(*updater, true)["status"], "ready");
  EXPECT_TRUE(cloud.log().empty());
}

TEST_F(UpdaterCheck, WithoutALengthOnlyTheEndsAreReported) {
  serve("2.4.0", "a", std::string(300000, 'x'), true);
  EXPECT_EQ(check_for_update(*updater, true)["status"], "ready");
  // A chunked answer has no length, so the only downloading status is the opening 0.
  EXPECT_EQ(progress_steps(), std::vector<double>{0});
}

TEST_F(UpdaterCheck, SkipsUpToDateAndTwiceTriedVersionsAndHonoursAutoUpdate) {
  serve("2.4.0", "a", "x");
  store->set("autoUpdate", false);
  // With autoUpdate off, an automatic (false) check stops before any request.
  EXPECT_EQ(check_for_update(*updater, false)["status"], "idle");
  EXPECT_TRUE(cloud.log().empty());

  // Two earlier tries of 2.4.0 make the check skip that version after reading only the descriptor.
  store->set("updateTries", {{"version", "2.4.0"}, {"count", 2}});
  json st = check_for_update(*updater, true);
  EXPECT_EQ(st["status"], "uptodate");
  EXPECT_EQ(st["skipped"], "2.4.0");
  EXPECT_EQ(cloud.log().size(), 1u);  // only the descriptor

  serve("2.3.2", "a", "x");
  EXPECT_EQ(check_for_update(*updater, true)["status"], "uptodate");
  // Finding an older version clears the try record entirely.
  EXPECT_TRUE(store->get("updateTries").is_null());
}

TEST_F(UpdaterCheck, OneCheckAtATime) {
  serve("2.4.0", "a", "x");
  // The descriptor request stalls once, holding the first check open.
  cloud.fault({{"path", "/updates/latest.yml"}, {"stall", true}, {"times", 1}});
  auto first = std::async(std::launch::async, [&] { return check_for_update(*updater, true)["status"]; });
  // Waits until the stalled request is logged, so the second check surely overlaps the first.
  ASSERT_EQ(cloud.wait_for("GET", "/updates/latest\\.yml.*", 1).size(), 1u);
  // While the first waits for the descriptor, a second returns at once.
  EXPECT_EQ(check_for_update(*updater, true)["status"], "checking");
  // The request is logged a moment before it stalls: release until it went.
  do cloud.release();
  while (first.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready);
  EXPECT_EQ(first.get(), "ready");
  // The descriptor and the installer, fetched by the first check; the second check added no
  // request.
  EXPECT_EQ(cloud.log().size(), 2u);
}

}  // namespace
}  // namespace vorlek::test
