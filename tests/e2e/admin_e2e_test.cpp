// The service's configuration of the pages, the administrators' panel and
// the update box on the real `vorlek` against the cloud double, reached
// through the program's own `serverUrl` setting: colours, features switched
// off and on again, the notice banner and the required update; the user list
// with search, filter, an action and its result; the update found, downloaded
// and installed at quit; and what each says when the service is slow, fails
// or has nothing to show. Screenshots: <build>/e2e-shots/online-*.png.
#include <gtest/gtest.h>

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

constexpr const char* kAdminToken = "sessie-beheer";

// Waits, clicks, visibility and every toast the page shows ("title | sub").
const std::string kPagePrelude = std::string(kPageStepPrelude) + R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (await fn()) return true; return !!(await fn()); };
const pageReady = (async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  await until(() => !document.getElementById('splash'));
})();
const $e = (id) => document.getElementById(id);
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const shown = (el) => !!el && el.getClientRects().length > 0;
const text = (el) => (el ? el.innerText.replace(/\s+/g, ' ').trim() : '');
const cssVar = (name) => document.documentElement.style.getPropertyValue(name).trim();
const toasts = [];
new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(n.innerText.trim().replace(/\s*\n+\s*/g, ' | ')))))
  .observe(document.getElementById('toasts'), { childList: true });
)JS";

class OnlinePagesE2E : public E2ETest {
 protected:
  void write_settings(const json& extra) {
    json settings = {{"serverUrl", cloud.url()}, {"recordMode", "manual"}, {"overlay", false},
                     {"autoUpdate", false},    {"autoStart", false}};
    settings.merge_patch(extra);
    fs::create_directories(s.settings_file().parent_path());
    write_file(s.settings_file(), settings.dump());
  }
  // The page's script with the helpers in front of it.
  EnvList env(const std::string& script) const { return s.env(kPagePrelude + script); }
  CloudDouble cloud;
};

// The first fetch of the configuration fails, so the page starts from the
// copy the program stored: colours (a broken second colour left out), three
// features off and a warning banner with a link, its markup kept as text. A
// change of server fetches the other service's configuration, which brings
// every feature back (values that are not exactly false switch nothing off)
// and shows a banner whose non-web link gets no button. A configuration that
// needs a newer program shows the required update, which cannot be closed.
TEST_F(OnlinePagesE2E, RemoteConfigColoursSwitchesFeaturesOffAndShowsItsBanner) {
  CloudDouble other;
  cloud.fault({{"path", "^/api/app-config$"}, {"times", 1}, {"status", 500}, {"json", {{"error", "even niet"}}}});
  other.patch_state({{"app_config",
                      {{"app",
                        {{"accent", "#ABC"},
                         {"features", {{"ranking", 0}, {"share", nullptr}, {"record", "false"}}},
                         {"banner", {{"text", "Nieuwe seizoensquests"}, {"url", "javascript:alert(1)"}}}}}}}});
  write_settings({{"remote",
                   {{"accent", "#FF2D55"},
                    {"accent2", "red;background:url(x)"},
                    {"features", {{"ranking", false}, {"share", false}, {"record", false}, {"discover", true}}},
                    {"banner",
                     {{"text", "Onderhoud <b>vanavond</b> 22:00"},
                      {"kind", "warn"},
                      {"url", "https://status.example.org/x"},
                      {"button", "Lees meer"}}}}}});

  VorlekProcess p({}, env(R"JS(
(async () => {
  try {
    await pageReady;
    const banner = $e('remoteBanner');
    await until(() => shown(banner) && document.body.classList.contains('no-share'));
    await log('accent=' + cssVar('--accent') + ' accent2=' + JSON.stringify(cssVar('--accent2')) + ' grad=' + cssVar('--grad'));
    // A share button as the library draws one on each video card.
    const probe = document.createElement('button');
    probe.dataset.act = 'share';
    $e('main').appendChild(probe);
    await log('off ranking=' + !shown(document.querySelector('#topNav a[data-view="ranking"]')) + ' record=' + !shown($e('btnRecord')) +
              ' share=' + !shown(probe) + ' discover=' + shown(document.querySelector('#topNav a[data-view="discover"]')));
    await log('banner text=' + $e('rbText').textContent + ' warn=' + banner.classList.contains('warn') + ' html=' + $e('rbText').innerHTML.includes('<b>') +
              ' act=' + $e('rbAct').textContent + ' close=' + shown($e('rbClose')));
    await log('shot:remote');
    await step('shot-taken');
    click($e('rbClose'));
    await log('closed hidden=' + !shown(banner) + ' stored=' + localStorage.getItem('rb-closed'));
    await vor.settings.set({ serverUrl: OTHER });
    await until(() => !document.body.classList.contains('no-share') && shown(banner));
    await log('second accent=' + JSON.stringify(cssVar('--accent')) + ' grad=' + JSON.stringify(cssVar('--grad')) +
              ' ranking=' + shown(document.querySelector('#topNav a[data-view="ranking"]')) + ' record=' + shown($e('btnRecord')) +
              ' banner=' + $e('rbText').textContent + ' act=' + shown($e('rbAct')));
    // The required update: no close button; its action opens the update panel.
    await applyRemote({ minVersion: '9.0', banner: { text: 'Nieuwe seizoensquests' } });
    await log('required text=' + $e('rbText').textContent + ' close=' + shown($e('rbClose')) + ' act=' + $e('rbAct').textContent);
    click($e('rbAct'));
    await until(() => state.view === 'settings' && shown($e('sCheckUpd')));
    await log('after action view=' + state.view);
    await log('shot:required');
  } catch (e) {
    await log('error ' + e);
  }
  await log('done');
})();
)JS" + std::string("const OTHER = '") + other.url() + "';"));
  ASSERT_TRUE(p.wait_line("[test] shot:remote", 90s)) << p.all_err();
  s.screenshot("online-remote-config");
  cloud.step("shot-taken");
  ASSERT_TRUE(p.wait_line("[test] shot:required", 60s)) << p.all_err();
  s.screenshot("online-remote-required-update");
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] accent=#FF2D55 accent2=\"\" grad=linear-gradient(135deg, #FF2D55 0%, #22d3ee 100%)")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] off ranking=true record=true share=true discover=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] banner text=Onderhoud <b>vanavond</b> 22:00 warn=true html=false act=Lees meer close=true"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] closed hidden=true stored=Onderhoud <b>vanavond</b> 22:00")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] second accent=\"\" grad=\"\" ranking=true record=true banner=Nieuwe seizoensquests act=false"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] required text=Er is een belangrijke update (versie 9.0 of nieuwer). Werk Vorlek bij om alles te "
                         "blijven gebruiken. close=false act=Nu bijwerken"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] after action view=settings")) << p.all_err();
  // The service's own fetch of the configuration reached the other server.
  EXPECT_FALSE(other.wait_for("GET", "^/api/app-config$", 1, 5s).empty());
}

// An administrator opens the panel while the service is slow ("Laden…" until
// it answers), finds users by search and filter, blocks one whose name is
// markup (the action goes to its id, the question names it as text) and sees
// the result; cancelling a delete sends nothing; a search that finds nobody
// and a service that fails each say so.
TEST_F(OnlinePagesE2E, AdministratorListsUsersActsOnOneAndSeesTheResult) {
  cloud.add_user("beheer", "geheim", {{"role", "admin"}, {"is_admin", true}});
  cloud.add_user("ada", "x", {{"email", "ada@voorbeeld.nl"}, {"used", 3 * 1024 * 1024}, {"quota", 1024 * 1024 * 1024}});
  cloud.add_user("bo", "x", {{"blocked", true}});
  const std::string odd = "o\"neil <img src=x onerror=alert(1)>";
  cloud.add_user(odd, "x");
  const int odd_id = cloud.state()["users"][odd]["id"];
  cloud.patch_state({{"sessions", {{kAdminToken, "beheer"}, {"sessie-oneil", odd}}},
                     {"clips", json::array({{{"slug", "a1"}, {"user", "ada"}, {"title", "x"}, {"size", 2048}}})}});
  cloud.fault({{"path", "^/api/admin/users$"}, {"times", 1}, {"stall", true}});
  write_settings(signed_in_settings(cloud, kAdminToken, "beheer", {{"is_admin", true}}));

  VorlekProcess p({}, env(R"JS(
(async () => {
  try {
    await pageReady;
    const list = $e('admList');
    const rows = () => Array.from(list.querySelectorAll('.adm-row')).map((r) => text(r.querySelector('.adm-who b')) + (r.classList.contains('blocked') ? '[x]' : ''));
    openSettings('beheer');
    await until(() => shown(list));
    await log('slow list=' + text(list));
    await log('shot:slow');
    await until(() => list.querySelector('.adm-row'));
    await log('stats=' + text($e('admStats')) + ' rows=' + JSON.stringify(rows()));
    const ada = list.querySelector('.adm-row[data-name="ada"]');
    await log('ada=' + text(ada.querySelector('.adm-who')) + ' | ' + text(ada.querySelector('.adm-acts')));
    // Search: a burst of typing loads once, after the pause.
    const q = $e('admQ');
    for (const s of ['b', 'bo']) { q.value = s; q.dispatchEvent(new Event('input', { bubbles: true })); }
    await until(() => rows().length === 1);
    await log('search rows=' + JSON.stringify(rows()));
    q.value = 'niemand'; q.dispatchEvent(new Event('input', { bubbles: true }));
    await until(() => /Geen gebruikers gevonden/.test(text(list)));
    await log('empty=' + text(list));
    q.value = ''; q.dispatchEvent(new Event('input', { bubbles: true }));
    click(document.querySelector('#admF [data-f="blocked"]'));
    await until(() => rows().length === 1 && rows()[0] === 'bo[x]');
    await log('filter rows=' + JSON.stringify(rows()));
    click(document.querySelector('#admF [data-f=""]'));
    await until(() => rows().length === 4);
    // Cancelling the delete question sends nothing.
    const odd = Array.from(list.querySelectorAll('.adm-row')).find((r) => r.dataset.name.startsWith('o"neil'));
    click(odd.querySelector('[data-adm="delete"]'));
    await until(() => shown($e('confirmModal')));
    await log('ask delete=' + $e('confirmText').textContent);
    click($e('confirmCancel'));
    click(odd.querySelector('[data-adm="block"]'));
    await until(() => shown($e('confirmModal')));
    await log('ask block=' + $e('confirmText').textContent);
    click($e('confirmOk'));
    await until(() => rows().some((r) => r.startsWith('o"neil') && r.endsWith('[x]')));
    await log('after block rows=' + JSON.stringify(rows()) + ' toasts=' + JSON.stringify(toasts));
    await log('shot:admin');
    await step('fail-next');
    click(document.querySelector('#admF [data-f="blocked"]'));
    await until(() => toasts.some((t) => t.startsWith('Er ging iets mis')));
    await log('failed rows=' + rows().length + ' toast=' + toasts.filter((t) => t.startsWith('Er ging iets mis')).join(','));
  } catch (e) {
    await log('error ' + e);
  }
  await log('done');
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] shot:slow", 90s)) << p.all_err();
  s.screenshot("online-admin-slow");
  EXPECT_TRUE(p.has_line("[test] slow list=Laden…")) << p.all_err();
  cloud.release();
  ASSERT_TRUE(p.wait_line("[test] shot:admin", 60s)) << p.all_err();
  s.screenshot("online-admin");
  cloud.fault({{"path", "^/api/admin/users$"}, {"status", 500}, {"json", {{"error", "Database weg"}}}});
  cloud.step("fail-next");
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] stats=Gebruikers 4 Clips 1 Opslag 3 MB")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] ada=ada ada@voorbeeld.nl · 1 clips · 3 MB / 1 GB | Blokkeren 🗑")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] search rows=[\"bo[x]\"]")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] empty=Geen gebruikers gevonden.")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] filter rows=[\"bo[x]\"]")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] ask delete=Account \"" + odd + "\" en al zijn clips definitief verwijderen?")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] ask block=\"" + odd + "\" blokkeren? Hij wordt direct uitgelogd.")) << p.all_err();
  EXPECT_TRUE(p.has_line("neil <img src=x onerror=alert(1)> is geblokkeerd\"]")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] failed rows=4 toast=Er ging iets mis | Database weg")) << p.all_err();

  // One action reached the service, for the id of the row; the user is
  // blocked and signed out; nobody was deleted.
  std::vector<json> acts;
  for (const json& r : cloud.log())
    if (r["method"] == "POST" && r["path"].get<std::string>().rfind("/api/admin/users/", 0) == 0) acts.push_back(r);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0]["path"], "/api/admin/users/" + std::to_string(odd_id));
  EXPECT_EQ(acts[0]["body"], (json{{"action", "block"}, {"days", 0}}));
  const json st = cloud.state();
  EXPECT_TRUE(st["users"][odd]["blocked"].get<bool>());
  EXPECT_FALSE(st["sessions"].contains("sessie-oneil"));
  EXPECT_EQ(st["users"].size(), 4u);
  // The typing burst loaded the list once for "bo" and never for "b".
  int searched_b = 0, searched_bo = 0;
  for (const json& r : cloud.log()) {
    searched_b += r["target"] == "/api/admin/users?q=b&f=";
    searched_bo += r["target"] == "/api/admin/users?q=bo&f=";
  }
  EXPECT_EQ(searched_b, 0);
  EXPECT_EQ(searched_bo, 1);
}

// The update box from the settings' "Zoek naar updates": a failing server
// and a slow one that finds nothing newer each leave a clear status line;
// then a newer version downloads (the box shows while the download is held),
// is checked and ready; "Nu herstarten" quits the program, which starts the
// installer once.
TEST_F(OnlinePagesE2E, UpdateBoxThroughCheckDownloadReadyAndInstallAtQuit) {
  const fs::path record = s.root() / "installer-record.txt";
  const std::string installer = "#!/bin/sh\necho \"args $*\" >> '" + record.string() + "'\n";
  Sha512Base64 digest;
  digest.update(installer.data(), installer.size());
  const std::string newer = "version: 2.4.0\npath: Vorlek Setup 2.4.0\nsha512: " + digest.finish() +
                            "\nreleaseDate: '2026-12-01T10:00:00.000Z'\n";
  cloud.patch_state({{"extra", {{"update", {{"yml", "version: 2.3.2\npath: x\nsha512: x\n"}, {"files", {{"Vorlek Setup 2.4.0", installer}}}}}}}});
  cloud.fault({{"path", "^/updates/latest\\.yml$"}, {"times", 1}, {"status", 500}, {"body", "kapot"}, {"content_type", "text/plain"}});
  write_settings(json::object());
  const fs::path tmp = s.root() / "tmp";
  fs::create_directories(tmp);
  auto e = env(R"JS(
(async () => {
  try {
    await pageReady;
    openSettings('app');
    const line = $e('sUpdState');
    const box = $e('updateBox');
    await until(() => /^Versie \d/.test($e('sVersion').textContent));
    await log('version=' + $e('sVersion').textContent + ' line=' + JSON.stringify(line.textContent) + ' box=' + shown(box));
    click($e('sCheckUpd'));
    await until(() => /Updatefout/.test(line.textContent));
    await log('failed line=' + line.textContent + ' box=' + shown(box));
    await step('slow');
    click($e('sCheckUpd'));
    await until(() => line.textContent === 'Zoeken naar updates…');
    await log('slow line=' + line.textContent);
    await step('released');
    await until(() => line.textContent === 'Je hebt de nieuwste versie.');
    await log('uptodate box=' + shown(box));
    await step('newer');
    click($e('sCheckUpd'));
    await until(() => shown(box));
    await log('downloading title=' + $e('updTitle').textContent + ' line=' + line.textContent + ' install=' + shown($e('updInstall')));
    await log('shot:downloading');
    await until(() => shown($e('updInstall')));
    await log('ready title=' + $e('updTitle').textContent + ' line=' + line.textContent + ' bar=' + shown($e('updBar')));
    await log('shot:ready');
    await step('install');
    click($e('updInstall'));
  } catch (e) {
    await log('error ' + e);
  }
})();
)JS");
  e.emplace_back("TMPDIR", tmp.string());
  VorlekProcess p({}, e);
  ASSERT_TRUE(p.wait_line("[test] failed line=", 90s)) << p.all_err();
  cloud.fault({{"path", "^/updates/latest\\.yml$"}, {"times", 1}, {"stall", true}});
  cloud.step("slow");
  ASSERT_TRUE(p.wait_line("[test] slow line=", 30s)) << p.all_err();
  ASSERT_EQ(cloud.wait_for("GET", "/updates/latest\\.yml.*", 2, 30s).size(), 2u);
  cloud.release();
  cloud.step("released");
  ASSERT_TRUE(p.wait_line("[test] uptodate", 30s)) << p.all_err();
  cloud.patch_state({{"extra", {{"update", {{"yml", newer}}}}}});
  cloud.fault({{"path", "/updates/Vorlek.*"}, {"times", 1}, {"stall", true}});
  cloud.step("newer");
  ASSERT_TRUE(p.wait_line("[test] shot:downloading", 30s)) << p.all_err();
  s.screenshot("online-update-downloading");
  cloud.release();
  ASSERT_TRUE(p.wait_line("[test] shot:ready", 60s)) << p.all_err();
  s.screenshot("online-update-ready");
  cloud.step("install");
  EXPECT_EQ(p.wait_exit(60s), std::optional<int>(0)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] version=Versie 2.3.2 line=\"\" box=false")) << p.all_err();
  auto failed = p.wait_line("[test] failed line=Updatefout: ", 1s);
  ASSERT_TRUE(failed) << p.all_err();
  EXPECT_NE(failed->find(" box=false"), std::string::npos) << *failed;
  EXPECT_TRUE(p.has_line("[test] uptodate box=false")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] downloading title=Update 2.4.0 downloaden… line=Update 2.4.0 downloaden (0%)… install=false"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] ready title=Versie 2.4.0 staat klaar line=Versie 2.4.0 is gedownload en wordt geïnstalleerd bij "
                         "herstarten. bar=false"))
      << p.all_err();
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 60s));
  const std::string ran = read_file(record);
  EXPECT_EQ(ran, "args /S /R /ARGS --updated\n");
}

}  // namespace
}  // namespace vorlek::test
