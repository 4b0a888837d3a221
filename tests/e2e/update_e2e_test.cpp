// The update on the real `vorlek` against the cloud double's update server:
// the user's check finds a newer version, the installer is downloaded and
// checked, the page sees it ready; installing quits the program, which starts
// the installer once, detached, with its arguments; after a second start
// without result the version is skipped. A stray install call with nothing
// ready changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "online/updater.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/process_util.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateE2E : public E2ETest {};

// The page's side: follow "upd:status", check, report.
constexpr const char* kCheckScript = R"JS(
(async () => {
  for (let i = 0; i < 300 && !window.vor; i++) await sleep(100);
  vor.on('upd:status', (st) => log('event ' + st.status + ' ' + st.progress));
  // Nothing is ready yet: this must not end the program.
  await log('install before=' + JSON.stringify(await vor.upd.install()));
  const st = await vor.upd.check();
  await log('checked ' + JSON.stringify(st));
  if (st.status === 'ready') await vor.upd.install();
})();
)JS";

TEST_F(UpdateE2E, FoundDownloadedInstalledAtQuitThenSkippedAfterTwoTries) {
  CloudDouble cloud;
  const fs::path record = s.root() / "installer-record.txt";
  const fs::path pid_file = s.root() / "vorlek.pid";
  // The installer double notes its arguments and its session, waits until
  // the program has gone, and notes that it outlived it.
  const std::string installer = "#!/bin/sh\necho \"args $*\" >> '" + record.string() + "'\necho \"sid $(ps -o sid= -p $$ | tr -d ' ')\" >> '" +
                                record.string() + "'\nwhile kill -0 \"$(cat '" + pid_file.string() +
                                "')\" 2>/dev/null; do sleep 0.1; done\necho outlived >> '" + record.string() + "'\n";
  Sha512Base64 digest;
  digest.update(installer.data(), installer.size());
  cloud.patch_state({{"extra",
                      {{"update",
                        {{"yml", "version: 2.4.0\nfiles:\n  - url: x\n    sha512: nee\npath: Vorlek Setup 2.4.0\nsha512: " +
                                     digest.finish() + "\nreleaseDate: '2026-12-01T10:00:00.000Z'\n"},
                         {"files", {{"Vorlek Setup 2.4.0", installer}}}}}}}});
  fs::create_directories(s.settings_file().parent_path());
  // One start of this version went without result already.
  write_file(s.settings_file(), json{{"recordMode", "manual"},
                                     {"autoUpdate", false},
                                     {"serverUrl", cloud.url()},
                                     {"updateTries", {{"version", "2.4.0"}, {"count", 1}}}}
                                    .dump());
  const fs::path tmp = s.root() / "tmp";
  fs::create_directories(tmp);
  auto env = s.env(kCheckScript);
  env.emplace_back("TMPDIR", tmp.string());
  pid_t program_sid = -1;
  {
    VorlekProcess p({}, env);
    write_file(pid_file, std::to_string(p.pid()));
    program_sid = ::getsid(p.pid());
    ASSERT_TRUE(p.wait_line("[test] install before=null", 120s)) << p.all_err();
    auto checked = p.wait_line("[test] checked ", 120s);
    ASSERT_TRUE(checked) << p.all_err();
    EXPECT_NE(checked->find(R"("available":"2.4.0")"), std::string::npos) << *checked;
    EXPECT_NE(checked->find(R"("status":"ready")"), std::string::npos) << *checked;
    EXPECT_EQ(p.wait_exit(60s), std::optional<int>(0)) << p.all_err();
    EXPECT_TRUE(p.has_line("[test] event checking 0"));
    EXPECT_TRUE(p.has_line("[test] event downloading 0"));
    EXPECT_TRUE(p.has_line("[test] event ready 1"));
  }
  // The installer ran once, with the arguments, in a session of its own, and
  // outlived the program.
  ASSERT_TRUE(wait_until([&] { return fs::exists(record) && read_file(record).find("outlived") != std::string::npos; }, 60s))
      << (fs::exists(record) ? read_file(record) : "");
  const std::string ran = read_file(record);
  EXPECT_EQ(ran.find("args "), ran.rfind("args ")) << ran;
  EXPECT_NE(ran.find("args /S /R /ARGS --updated\n"), std::string::npos) << ran;
  for (pid_t sid : {::getsid(0), program_sid}) EXPECT_EQ(ran.find("sid " + std::to_string(sid) + "\n"), std::string::npos) << ran;
  json stored = json::parse(read_file(s.settings_file()));
  EXPECT_EQ(stored["updateTries"], (json{{"version", "2.4.0"}, {"count", 2}}));
  // The program also asks the service for its configuration; only the
  // update requests count here.
  const auto update_requests = [&cloud] {
    std::vector<json> out;
    for (const json& r : cloud.log()) {
      if (r["target"].get<std::string>().rfind("/updates/", 0) == 0) out.push_back(r);
    }
    return out;
  };
  const auto log = update_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["target"], "/updates/Vorlek%20Setup%202.4.0");

  // Started twice without result: the next check skips the version and
  // downloads nothing; the stray install call leaves the program running.
  cloud.clear_log();
  {
    VorlekProcess p({}, env);
    auto checked = p.wait_line("[test] checked ", 120s);
    ASSERT_TRUE(checked) << p.all_err();
    EXPECT_NE(checked->find(R"("skipped":"2.4.0")"), std::string::npos) << *checked;
    EXPECT_NE(checked->find(R"("status":"uptodate")"), std::string::npos) << *checked;
    EXPECT_TRUE(p.running());
    ASSERT_EQ(update_requests().size(), 1u);
    EXPECT_EQ(update_requests()[0]["target"].get<std::string>().rfind("/updates/latest.yml?t=", 0), 0u);
  }
}

}  // namespace
}  // namespace vorlek::test
