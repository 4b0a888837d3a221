// The account and "Mijn uploads" pages of the real `vorlek` against the cloud
// double, which the program reaches only through its `serverUrl` setting:
// the sign-in card (registration refused, refusals, a slow server), the
// account box and menu, the profile picture, signing out, a new server
// address, the sign-in through the browser link handed to a second start;
// uploads started in the library and the editor, the list with its storage
// meter, copying a link, changing the visibility, deleting; and the list
// when the service is slow, fails, is empty or answers out of order.
// Screenshots: <build>/e2e-shots/account-*.png.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/process_util.h"
#include "support/test_browser.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The library prelude, every toast the page shows, a call's outcome as one
// line, and shot(NAME): the test takes the screenshot, then tells the page
// to go on by answering the route /api/ack/NAME.
const std::string kAccountPrelude = std::string(kLibraryPrelude) + R"JS(
const toasts = [];
new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => {
  const sub = n.querySelector('.sub');
  toasts.push(n.querySelector('b').textContent + (sub ? ' | ' + sub.textContent : ''));
}))).observe(document.getElementById('toasts'), { childList: true });
const outcome = async (fn) => { try { return 'ok ' + JSON.stringify(await fn()); } catch (e) { return 'err ' + e.message; } };
// Waits until the test answers the route /api/ack/NAME.
const waitAck = async (name) => {
  for (;;) {
    try { await vor.cloud.req('GET', '/api/ack/' + name, null); return; } catch (e) { await sleep(100); }
  }
};
// The window may show an older frame for a while: the page marks the frame
// the test should see with a small dot of a colour the last mark did not
// have (and keeps frames coming), and the test waits for that dot on the
// screen. Returns the colour and the stop.
let marks = 0;
const mark = () => {
  const colour = ++marks % 2 ? '#fe01fd' : '#03fe02';
  let on = true;
  const dot = document.createElement('div');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:6px;height:6px;pointer-events:none;z-index:99999;background:' + colour;
  document.body.appendChild(dot);
  (function spin(n) {
    if (!on) return dot.remove();
    dot.style.opacity = n % 2 ? '1' : '0.999';
    requestAnimationFrame(() => spin(n + 1));
  })(0);
  return { colour, stop: () => { on = false; } };
};
const shot = async (name) => {
  const m = mark();
  await log('shot:' + name + ' ' + m.colour);
  await waitAck(name);
  m.stop();
};
const shown = (el) => !!el && !el.classList.contains('hidden') && el.getClientRects().length > 0;
// An element's text nodes, each trimmed, joined by one space.
const text = (el) => {
  if (!el) return '-';
  const out = [];
  const w = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) if (n.textContent.trim()) out.push(n.textContent.replace(/\s+/g, ' ').trim());
  return out.join(' ');
};
const rows = () => Array.from(document.querySelectorAll('#upList .up-row'));
const row = (title) => rows().find((r) => r.querySelector('.t').textContent === title);
const acts = (r) => Array.from(r.querySelectorAll('button[data-a]')).map((b) => b.dataset.a).join(',');
const menu = () => Array.from(document.querySelectorAll('#meMenu [data-me]')).map((a) => a.textContent).join('|');
const submit = (form) => form.querySelector('button[type="submit"]').click();
const signIn = async (name, password) => {
  click(document.querySelector('.tb-icons a[data-view="uploads"]'));
  await until(() => shown($e('upLogin')));
  click(document.querySelector('#upLogin [data-tab="login"]'));
  $e('lLogin').value = name;
  $e('lPass').value = password;
  submit($e('fLogin'));
  await until(() => !shown($e('upLogin')) && state.settings && state.settings.loggedIn);
};
// A changed visibility: the select set and its change event, as a user's pick does.
const pickPrivacy = (r, value) => {
  const sel = r.querySelector('select[data-privacy]');
  sel.value = value;
  sel.dispatchEvent(new Event('change', { bubbles: true }));
};
)JS";

// Fixture for the account tests. Each test writes the settings, starts the program with a page
// script appended to kAccountPrelude, and answers the script's shot(NAME) requests from C++ with
// take_shot in the same order the script asks. `cloud` records every request and holds the service
// state the assertions read at the end.
class AccountE2E : public E2ETest {
 protected:
  // The folder the settings name as saveDir; the uploads test writes its clips here before the
  // program starts.
  fs::path save_dir() const { return s.root() / "home" / "Videos" / "Vorlek"; }

  // Base settings that point serverUrl at the double and turn recording, link and overlay
  // behaviour down to manual or off; `extra` is applied on top.
  void write_settings(const json& extra = json::object()) {
    json settings = {{"serverUrl", cloud.url()}, {"saveDir", save_dir().string()}, {"recordMode", "manual"},
                     {"linkAfterClip", false},   {"overlay", false},               {"autoStart", false}};
    // A JSON merge patch: keys in `extra` replace or add to the base, and a key set to null there
    // removes it.
    settings.merge_patch(extra);
    // The settings file's folder may not exist yet in a fresh session root.
    fs::create_directories(s.settings_file().parent_path());
    write_file(s.settings_file(), settings.dump());
  }

  // Signed in already: the session the double knows, the token in the settings.
  void write_signed_in_settings(const std::string& name) {
    // For name "dee" the token is "sessie-dee".
    const std::string token = "sessie-" + name;
    // Registers the token with the double's sessions so the service accepts it as that user; the
    // settings alone would name a session the service does not know.
    cloud.patch_state({{"sessions", {{token, name}}}});
    write_settings(signed_in_settings(cloud, token, name));
  }

  // Lets a page that waits in waitAck(NAME) go on.
  void ack(const std::string& name) {
    // Until this fault exists, the page's waitAck gets failures and retries every 100 ms. The
    // pattern is anchored, so acking "menu" does not release a page waiting on a longer name that
    // starts the same way.
    cloud.fault({{"path", "^/api/ack/" + name + "$"}, {"status", 200}, {"json", json::object()}});
  }
  // A screenshot once the screen shows the frame the page marked with a dot
  // of `colour` (the screen may lag behind the page for a while).
  void screenshot_marked(const std::string& name, std::string colour) {
    // Upper case so the colour matches how the ImageMagick histogram writes hex colours: '#fe01fd'
    // becomes '#FE01FD'.
    for (auto& c : colour) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Retakes the screenshot until the marked colour appears in its histogram, for up to 60 s,
    // because the screen may still show an older frame than the page.
    const bool shown = wait_until([&] {
      const fs::path file = s.screenshot("account-" + name);
      return s.x({"convert", file.string(), "-format", "%c", "histogram:info:-"}).out.find(colour) != std::string::npos;
    }, 60s);
    // EXPECT rather than ASSERT so the caller still acks and the page is not left waiting.
    EXPECT_TRUE(shown) << "the screen never showed the page's frame for " << name;
  }
  // Takes the screenshot the page asked for and lets the page go on.
  void take_shot(VorlekProcess& p, const std::string& name, std::chrono::seconds limit = 120s) {
    // The trailing space in the awaited prefix keeps a name from matching a longer one, e.g.
    // "menu" against "menu-open".
    const auto line = p.wait_line("[test] shot:" + name + " ", limit);
    ASSERT_TRUE(line) << p.all_err();
    // The colour is the text after the last space of the logged line "shot:NAME COLOUR".
    screenshot_marked(name, line->substr(line->rfind(' ') + 1));
    // Acked only after the screenshot, so the page changes nothing on screen until the frame is
    // captured.
    ack(name);
  }

  // Counts logged requests by exact method and path, not by pattern; each match adds 1 through the
  // bool-to-int conversion.
  int requests(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : cloud.log()) n += r["method"] == method && r["path"] == path;
    return n;
  }

  // The test script runs after the prelude, so it can use toasts, shot, signIn and the other
  // helpers. Every start made through this helper runs with VORLEK_FAKE_CAPTURE=1.
  EnvList env(const std::string& script) {
    auto e = s.env(kAccountPrelude + script);
    e.emplace_back("VORLEK_FAKE_CAPTURE", "1");
    return e;
  }

  CloudDouble cloud;
};

// One start walks the whole signed-out → signed-in → signed-out path, so the page's script and the
// C++ side must reach each shot in the same order.
TEST_F(AccountE2E, SignInCardAccountBoxMenuPictureSignOutAndServerChange) {
  // "ann" is the only user, so registering "ann" is refused as taken and the login with "fout"
  // meets a real refusal.
  cloud.add_user("ann", "geheim12");
  write_settings();
  // Sign-in attempts meet, in turn: a server that answers no JSON, one that
  // drops the connection, a slow one (then the real answer), then the real one.
  cloud.fault({{"path", "^/api/login$"}, {"times", 1}, {"status", 503}, {"body", "<html>weg</html>"},
               {"content_type", "text/html"}});
  // A dropped connection; the page shows it as "Server niet bereikbaar (…".
  cloud.fault({{"path", "^/api/login$"}, {"times", 1}, {"reset", true}});
  // The third attempt (password "fout") is held until release, then gets the real answer, which
  // refuses it.
  cloud.fault({{"path", "^/api/login$"}, {"times", 1}, {"stall", true}});
  VorlekProcess p({}, env(R"JS(
(async () => {
  try {
    await pageReady;
    await log('box signed out: ' + text($e('meBox')) + ' initial=' + text(document.querySelector('#meBox .av')));
    click($e('meBox'));
    await log('menu signed out: ' + menu());
    click(document.querySelector('#meMenu [data-me="login"]'));
    await until(() => state.view === 'uploads');
    await log('uploads signed out: card=' + shown($e('upLogin')) + ' usage=' + shown($e('upUsage')) + ' menu=' + shown($e('meMenu')));

    // Registration: the form's own rules stop these before any call.
    click(document.querySelector('#upLogin [data-tab="register"]'));
    const bad = [['ab', 'geheim12'], ['a'.repeat(25), 'geheim12'], ['an n', 'geheim12'], ['anna', 'geheim1']];
    for (const [name, pass] of bad) {
      $e('rUser').value = name;
      $e('rMail').value = 'ann@example.org';
      $e('rPass').value = pass;
      await log('register ' + name + '/' + pass.length + ' valid=' + $e('fRegister').checkValidity());
      submit($e('fRegister'));
    }
    $e('rUser').value = 'ann';
    $e('rPass').value = 'geheim12';
    submit($e('fRegister'));
    await until(() => text($e('authErr')) !== '');
    await log('register refused: ' + text($e('authErr')) + ' kept=' + $e('rUser').value + '/' + $e('rPass').value.length);
    await shot('register-refused');
    click(document.querySelector('#upLogin [data-tab="login"]'));
    await log('tab switch: error=[' + text($e('authErr')) + '] login form=' + shown($e('fLogin')));

    // Sign-in refusals, each written into the error line as it comes.
    let writes = 0;
    new MutationObserver(() => writes++).observe($e('authErr'), { childList: true, characterData: true, subtree: true });
    for (const [i, pass] of [[1, 'geheim12'], [2, 'geheim12'], [3, 'fout']].values()) {
      const before = writes;
      $e('lLogin').value = 'ann';
      $e('lPass').value = pass;
      submit($e('fLogin'));
      const m = i === 3 ? mark() : null;
      if (m) await log('login slow ' + m.colour);
      await until(() => writes > before);
      if (m) m.stop();
      await log('login refused ' + i + ': ' + text($e('authErr')));
    }
    $e('lLogin').value = '  ann  ';
    $e('lPass').value = 'geheim12';
    submit($e('fLogin'));
    await until(() => !shown($e('upLogin')) && shown($e('upUsage')));
    await until(() => toasts.some((t) => t.startsWith('Welkom')));
    await log('signed in: pass=[' + $e('lPass').value + '] toast=' + toasts.find((t) => t.startsWith('Welkom')) +
              ' usage=' + text(document.querySelector('#upUsage .usage-top')) + ' empty=' + shown($e('upEmpty')) +
              ' box=' + text(document.querySelector('#meBox .av')));
    click($e('meBox'));
    await log('menu signed in: ' + menu());
    await shot('menu');
    click(document.body);
    await log('menu after click elsewhere: shown=' + shown($e('meMenu')));

    // The profile picture: over 5 MiB is refused before any call; a small one is sent.
    const pick = (file) => {
      const dt = new DataTransfer();
      dt.items.add(file);
      $e('avatarFile').files = dt.files;
      $e('avatarFile').dispatchEvent(new Event('change', { bubbles: true }));
    };
    click($e('meBox'));
    click(document.querySelector('#meMenu [data-me="account"]'));
    await until(() => state.view === 'settings' && shown($e('sAccount')));
    await log('account box: ' + text($e('sAccount')) + ' pick=' + text($e('avPick')));
    pick(new File([new Uint8Array(5 * 1024 * 1024 + 1)], 'groot.png', { type: 'image/png' }));
    await until(() => toasts.some((t) => t.startsWith('Te groot')));
    await log('too big: ' + toasts.find((t) => t.startsWith('Te groot')) + ' input=' + $e('avatarFile').files.length);
    const c = document.createElement('canvas');
    c.width = c.height = 96;
    const g = c.getContext('2d');
    g.fillStyle = '#22d3ee'; g.fillRect(0, 0, 96, 96); g.fillStyle = '#7c4dff'; g.fillRect(24, 24, 48, 48);
    const png = await new Promise((r) => c.toBlob(r, 'image/png'));
    pick(new File([png], 'ik.png', { type: 'image/png' }));
    await until(() => toasts.some((t) => t.startsWith('Profielfoto bijgewerkt')));
    const loaded = (img) => img && img.complete && img.naturalWidth === 96;
    await until(() => loaded(document.querySelector('#meBox img')) && loaded(document.querySelector('#sAccount img.av-lg')));
    await log('picture: box=' + loaded(document.querySelector('#meBox img')) + ' settings=' + loaded($e('avPick')) +
              ' sent=' + png.size);
    await shot('picture');

    // Signing out while "Mijn uploads" is shown brings the card back at once.
    click(document.querySelector('.tb-icons a[data-view="uploads"]'));
    await until(() => shown($e('upUsage')));
    click($e('meBox'));
    click(document.querySelector('#meMenu [data-me="logout"]'));
    await until(() => shown($e('upLogin')));
    await log('signed out: usage=' + shown($e('upUsage')) + ' box=' + text($e('meBox')) + ' loggedIn=' + state.settings.loggedIn);

    // A new server address while signed in: the program ends the session, and the page says so.
    await signIn('ann', 'geheim12');
    click($e('meBox'));
    click(document.querySelector('#meMenu [data-me="account"]'));
    await until(() => state.view === 'settings');
    const field = document.querySelector('#view-settings [data-s="serverUrl"]');
    const old = state.settings.serverUrl;
    await until(() => field.value === old);
    field.value = '  ' + old + '///  ';
    field.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => toasts.some((t) => t.startsWith('Opgeslagen')) && state.settings.serverUrl === old);
    await log('same server: loggedIn=' + state.settings.loggedIn + ' stored=' + (state.settings.serverUrl === old));
    field.value = ' http://127.0.0.1:9/// ';
    field.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => toasts.some((t) => t.startsWith('Uitgelogd')));
    await log('new server: ' + toasts.find((t) => t.startsWith('Uitgelogd')) + ' stored=' + state.settings.serverUrl +
              ' loggedIn=' + state.settings.loggedIn + ' box=' + text($e('meBox')));
    // The page now talks to the new address, so it waits for no answer here.
    await log('shot:server-changed ' + mark().colour);
  } catch (e) {
    await log('error ' + e + ' ' + (e && e.stack));
  }
  await log('done');
})();
)JS"));
  // The shots must be taken in the page's order: register-refused, the slow login, menu, picture,
  // then server-changed. Each call blocks until the page has logged the shot.
  take_shot(p, "register-refused");
  // The slow login is not a shot() (nothing acks it); the page logs its mark's colour and waits
  // for the held answer instead.
  const auto slow = p.wait_line("[test] login slow ", 60s);
  ASSERT_TRUE(slow) << p.all_err();
  // All three login posts must have reached the double, so the screenshot shows the page while the
  // third one is held.
  ASSERT_EQ(cloud.wait_for("POST", "^/api/login$", 3).size(), 3u) << p.all_err();
  screenshot_marked("login-slow", slow->substr(slow->rfind(' ') + 1));
  // Lets the held third login through to the real check; the fourth login with the right password
  // is then not faulted.
  cloud.release();
  take_shot(p, "menu");
  take_shot(p, "picture");
  // The page logs this shot's line without waiting for an ack, since it now talks to a dead
  // address; the ack fault is still installed but unused.
  take_shot(p, "server-changed");
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();

  EXPECT_TRUE(p.has_line("[test] box signed out: ? Niet ingelogd Klik om in te loggen ⌃ initial=?")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] menu signed out: Inloggen of registreren")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] uploads signed out: card=true usage=false menu=false")) << p.all_err();
  // The four forms the page's rules reject: a 2-character name, a 25-character name, a name with a
  // space and a 7-character password. Each is logged as name/password length.
  for (const char* bad : {"ab/8", "aaaaaaaaaaaaaaaaaaaaaaaaa/8", "an n/8", "anna/7"})
    EXPECT_TRUE(p.has_line(std::string("[test] register ") + bad + " valid=false")) << bad;
  EXPECT_TRUE(p.has_line("[test] register refused: Gebruikersnaam is al in gebruik kept=ann/8")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] tab switch: error=[] login form=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] login refused 1: Onverwacht antwoord van de server (HTTP 503).")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] login refused 2: Server niet bereikbaar (")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] login refused 3: Onjuiste gebruikersnaam of wachtwoord")) << p.all_err();
  // The password field is empty after sign-in, and the box shows the initial of ann.
  EXPECT_TRUE(p.has_line("[test] signed in: pass=[] toast=Welkom, ann! usage=Online opslag 0 kB van 2 GB empty=true box=A"))
      << p.all_err();
  EXPECT_TRUE(p.has_line(
      "[test] menu signed in: 👤 Mijn profiel|⚙ Account & profielfoto|🎁 Vrienden uitnodigen|Uitloggen"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] menu after click elsewhere: shown=false")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] account box: A ann Profielfoto wijzigen · Profiel openen pick=A")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] too big: Te groot | Maximaal 5 MB input=0")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] picture: box=true settings=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] signed out: usage=false box=? Niet ingelogd Klik om in te loggen ⌃ loggedIn=false"))
      << p.all_err();
  EXPECT_TRUE(p.has_line("[test] same server: loggedIn=true stored=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] new server: Uitgelogd | Je bent uitgelogd omdat het serveradres is gewijzigd. Log "
                         "opnieuw in. stored=http://127.0.0.1:9 loggedIn=false box=? Niet ingelogd"))
      << p.all_err();

  // What reached the service: one registration (the invalid forms sent
  // nothing), the trimmed name with the password as typed, one picture.
  EXPECT_EQ(requests("POST", "/api/register"), 1);
  // Only the small picture reached the service; the 5 MiB + 1 byte file was refused in the page.
  EXPECT_EQ(requests("POST", "/api/me/avatar"), 1);
  const auto log = cloud.log();
  json last_login;
  // The last login body wins. It shows the name '  ann  ' trimmed to "ann" and the password
  // exactly as typed.
  for (const auto& r : log)
    if (r["path"] == "/api/login") last_login = r["body"];
  EXPECT_EQ(last_login, json({{"login", "ann"}, {"password", "geheim12"}}));
  // The service holds a picture address for ann only after it accepted the upload.
  const auto avatar = cloud.state()["users"]["ann"].value("avatar_url", json());
  EXPECT_TRUE(avatar.is_string()) << cloud.state().dump();
}

// The first start asks for a browser sign-in. The test plays the browser at the double and passes
// the link it is sent on to to a second start; the first page must then be signed in.
TEST_F(AccountE2E, BrowserLinkHandedToASecondStartSignsThePageIn) {
  cloud.add_user("bo", "geheim12");
  // Setting extra.browser_user makes the double sign the browser in as "bo". The clip's title
  // carries markup to show that the list prints it as text: text() reads text nodes, so rendered
  // markup would read "Bo's clip", not "Bo's <b>clip</b>".
  cloud.patch_state({{"extra", {{"browser_user", "bo"}}},
                     {"clips", {{{"slug", "b1"}, {"user", "bo"}, {"title", "Bo's <b>clip</b>"}, {"privacy", "public"},
                                 {"url", cloud.url() + "/c/b1"}, {"size", 3 * 1024 * 1024}, {"duration", 12},
                                 {"created_at", 1699960000}, {"views", 1234}, {"likes", 5}}}}});
  write_settings();
  // The BROWSER variable set below points the program's browser launch at the session root's
  // "browser", and first_opened reports the address that launch received.
  install_browser(s);
  auto e = env(R"JS(
(async () => {
  try {
    await pageReady;
    click(document.querySelector('.tb-icons a[data-view="uploads"]'));
    await until(() => shown($e('upLogin')));
    await log('browser ' + await outcome(() => vor.acc.browserLogin('')));
    await until(() => rows().length === 1, 120000);
    await log('signed in: box=' + text(document.querySelector('#meBox .av')) + ' card=' + shown($e('upLogin')) +
              ' row=' + text(rows()[0].querySelector('.t')) + ' | ' + text(rows()[0].querySelector('.up-meta')) +
              ' toast=' + toasts.find((t) => t.startsWith('Welkom')));
    await shot('browser-login');
  } catch (e) {
    await log('error ' + e);
  }
  await log('done');
})();
)JS");
  e.emplace_back("BROWSER", (s.root() / "browser").string());
  VorlekProcess p({}, e);
  // browserLogin resolves true once the browser is launched, before any sign-in happens.
  ASSERT_TRUE(p.wait_line("[test] browser ok true", 60s)) << p.all_err();
  ASSERT_TRUE(wait_until([&] { return !first_opened(s).empty(); }, 30s)) << p.all_err();
  const std::string address = first_opened(s);
  // The opened address must be the double's /auth/app with a state query, compared from position
  // 0.
  ASSERT_EQ(address.rfind(cloud.url() + "/auth/app?state=", 0), 0u) << address;
  // The browser signs in at the service, which sends it on to the link.
  httplib::Client browser("127.0.0.1", cloud.port());
  // Only the path and query are requested, since the client already holds host and port; the 302
  // Location is the link the service sends the browser on to.
  auto page = browser.Get(address.substr(cloud.url().size()).c_str());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 302);
  // The second start gets the link as its only argument and must exit within 60 s. The first page
  // then signs in, which the take_shot below waits for.
  VorlekProcess second({page->get_header_value("Location")}, s.env());
  EXPECT_TRUE(second.wait_exit(60s)) << second.all_err();
  take_shot(p, "browser-login");
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  // The clip's 12 s shows as 0:12 and 1234 views as "1.234".
  EXPECT_TRUE(p.has_line("[test] signed in: box=B card=false row=Bo's <b>clip</b> | Geen game · 0:12 · 1.234 weergaven · "
                         "♥ 5 · 14-11-2023 toast=Welkom, bo! | Ingelogd"))
      << p.all_err();
}

// ---------------------------------------------------------------- uploads

TEST_F(AccountE2E, UploadsFromLibraryAndEditorThenCopyVisibilityAndDelete) {
  // ffmpeg makes the clips and xclip reads the clipboard; without both the test is skipped rather
  // than failed.
  if (!have_program("ffmpeg") || !have_program("xclip")) GTEST_SKIP() << "ffmpeg and xclip are needed";
  // A 100 MiB per-clip limit, which the list's usage line shows as "max 100 MB per clip".
  cloud.add_user("cas", "geheim12", {{"max_clip", 100 * 1024 * 1024}});
  // Two clips to upload, and one that stays local: the library's "Geüpload"
  // filter must leave it out.
  for (const char* name : {"Eerste.mp4", "Tweede.mp4", "Derde.mp4"}) {
    fs::create_directories(save_dir());
    // Each clip is a 2 s, 320x180 H.264 test pattern, so the uploads are small.
    RunResult r = run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30", "-t", "2",
                       "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", (save_dir() / name).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    fs::last_write_time(save_dir() / name, fs::last_write_time(save_dir() / name) - std::chrono::minutes(1));
  }
  write_settings();
  VorlekProcess p({}, env(R"JS(
(async () => {
  try {
    await pageReady;
    await signIn('cas', 'geheim12');
    // From the library: a card opens the editor, whose "Uploaden" sends it.
    const upload = async (title, privacy) => {
      click(document.querySelector('#topNav a[data-view="clips"]'));
      await until(() => card(title));
      click(card(title).querySelector('.thumb'));
      await until(() => state.view === 'editor' && state.current && state.current.title === title);
      $e('edPrivacy').value = privacy;
      click($e('edUpload'));
      await until(() => !$e('edUpload').disabled && state.current.upload, 120000);
      await log('uploaded ' + title + ': ' + text($e('edShareInfo')) + ' link=' + !$e('edLinkRow').classList.contains('hidden'));
    };
    await upload('Eerste', 'public');
    await upload('Tweede', 'private');
    click(document.querySelector('#topNav a[data-view="clips"]'));
    await until(() => card('Eerste').querySelector('.badge.cloud') && card('Tweede').querySelector('.badge.cloud') && card('Derde'));
    click(document.querySelector('#libSide [data-kind="uploaded"]'));
    await until(() => document.querySelector('#libSide [data-kind="uploaded"]').classList.contains('on'));
    const drawn = Array.from(document.querySelectorAll('#grid .card-clip')).map((c) => c.querySelector('.t').textContent);
    await log('library uploaded filter: ' + drawn.sort().join(','));

    click(document.querySelector('.tb-icons a[data-view="uploads"]'));
    await until(() => rows().length === 2);
    const imgs = () => rows().map((r) => r.querySelector('img'));
    await until(() => imgs().every((i) => i && i.complete && i.naturalWidth > 0));
    await log('list: ' + rows().map((r) => text(r.querySelector('.t')) + '[' + acts(r) + ']').join(' ') +
              ' usage=' + text(document.querySelector('#upUsage .usage-top')) +
              ' meter=' + document.querySelector('#upUsage .meter i').style.width);
    await shot('uploads');

    // The link: on the clipboard, then the toast.
    click(row('Eerste').querySelector('[data-a="copy"]'));
    await until(() => toasts.includes('Link gekopieerd'));
    await log('copied ' + row('Eerste').dataset.url);

    // Private to public: the row offers the public actions at once.
    pickPrivacy(row('Tweede'), 'public');
    await until(() => toasts.includes('Zichtbaarheid aangepast') && acts(row('Tweede')).includes('contest'));
    await log('visibility: ' + acts(row('Tweede')) + ' select=' + row('Tweede').querySelector('select').value);
    pickPrivacy(row('Eerste'), 'unlisted');
    await until(() => !acts(row('Eerste')).includes('contest'));
    await log('unlisted: ' + acts(row('Eerste')));

    // Deleting: "Annuleren" leaves everything; "Verwijderen" removes it and reloads.
    click(row('Eerste').querySelector('[data-a="delete"]'));
    await until(() => shown($e('confirmModal')));
    await log('question: ' + text($e('confirmText')) + ' / ' + text($e('confirmOk')));
    click($e('confirmCancel'));
    await until(() => !shown($e('confirmModal')));
    click(row('Eerste').querySelector('[data-a="delete"]'));
    await until(() => shown($e('confirmModal')));
    click($e('confirmOk'));
    await until(() => rows().length === 1);
    await log('after delete: ' + rows().map((r) => text(r.querySelector('.t'))).join(','));
    await shot('after-delete');
  } catch (e) {
    await log('error ' + e + ' ' + (e && e.stack));
  }
  await log('done');
})();
)JS"));
  // The longest limit, because both uploads happen before this first shot.
  take_shot(p, "uploads", 300s);
  const std::string copied = p.wait_line("[test] copied ", 60s).value_or("");
  ASSERT_FALSE(copied.empty()) << p.all_err();
  // The copied link is what follows "copied " in the logged line.
  const std::string link = copied.substr(copied.find("copied ") + 7);
  // The clipboard is polled for up to 10 s until it holds exactly the row's link.
  ASSERT_TRUE(wait_until([&] { return s.x({"xclip", "-o", "-selection", "clipboard"}).out == link; }, 10s))
      << s.x({"xclip", "-o", "-selection", "clipboard"}).out << " != " << link;
  take_shot(p, "after-delete");
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();

  EXPECT_TRUE(p.has_line("[test] uploaded Eerste: Geüpload zojuist (openbaar) link=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] uploaded Tweede: Geüpload zojuist (privé) link=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] library uploaded filter: Eerste,Tweede")) << p.all_err();
  // Newest first; a private upload offers neither Discord nor the contest.
  const auto list = p.wait_line("[test] list: ", 1s).value_or("");
  // Newest first, so Tweede leads. Only the public Eerste offers discord and contest.
  EXPECT_NE(list.find("list: Tweede[copy,collection,chat,open,delete] "
                      "Eerste[copy,discord,collection,chat,contest,open,delete] usage=Online opslag "),
            std::string::npos)
      << list;
  // The used kB depends on the encoded clips, so only the shape is checked; the meter is a
  // fraction of one percent of 2 GB.
  EXPECT_TRUE(std::regex_search(list, std::regex(R"(usage=Online opslag \d+ kB van 2 GB · max 100 MB per clip meter=0\.\d+%)")))
      << list;
  EXPECT_TRUE(p.has_line("[test] visibility: copy,discord,collection,chat,contest,open,delete select=public")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] unlisted: copy,discord,collection,chat,open,delete")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] question: Deze upload verwijderen van de server? / Verwijderen")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] after delete: Tweede")) << p.all_err();

  // The service holds what the page asked for: one delete, the new visibilities.
  int deletes = 0;
  for (const auto& r : cloud.log()) {
    // Counts deletes by pattern, since the path carries the clip's slug.
    deletes += r["method"] == "POST" && std::regex_match(r["path"].get<std::string>(), std::regex("/api/clips/[^/]+/delete"));
  }
  EXPECT_EQ(deletes, 1);
  // The service must hold only Tweede, now public after the change from private.
  const json clips = cloud.state()["clips"];
  ASSERT_EQ(clips.size(), 1u) << clips.dump();
  EXPECT_EQ(clips[0]["title"], "Tweede");
  EXPECT_EQ(clips[0]["privacy"], "public");
}

// Every list request goes to GET /api/clips/mine. The faults below are used up one per request in
// the order they were added, and a fourth request gets the real answer.
TEST_F(AccountE2E, UploadsListWhenTheServiceIsSlowFailsIsEmptyOrAnswersOutOfOrder) {
  // A quota of 0 with three 1024-byte clips gives "3 kB van 0 kB" and a full meter of 100%.
  cloud.add_user("dee", "geheim12", {{"quota", 0}});
  json clips = json::array();
  for (int i = 0; i < 3; ++i) {
    clips.push_back({{"slug", "d" + std::to_string(i)}, {"user", "dee"}, {"title", "Nieuw " + std::to_string(i)},
                     {"privacy", "unlisted"}, {"url", cloud.url() + "/c/d" + std::to_string(i)}, {"size", 1024},
                     {"duration", 30}, {"created_at", 1700000000}, {"game", "Valorant"}});
  }
  cloud.patch_state({{"clips", clips}});
  // Starts already signed in, so opening "Mijn uploads" asks for the list at once.
  write_signed_in_settings("dee");
  // The first list is slow; the second fails; the third is an old answer
  // that arrives after a newer one.
  cloud.fault({{"path", "^/api/clips/mine$"}, {"times", 1}, {"stall", true}});
  // The second list answers 500; the page shows its "error" text in the note and the toast.
  cloud.fault({{"path", "^/api/clips/mine$"}, {"times", 1}, {"status", 500}, {"json", {{"error", "Database even weg"}}}});
  const json stale = {{"clips", {{{"slug", "oud"}, {"user", "dee"}, {"title", "Oud antwoord"}, {"privacy", "public"},
                                  {"url", cloud.url() + "/c/oud"}}}},
                      {"usage", 0},
                      {"quota", 1}};
  // The third list is held, then answered with "Oud antwoord". Released only after a fourth
  // request has been answered, it must not replace the newer list.
  cloud.fault({{"path", "^/api/clips/mine$"}, {"times", 1}, {"stall", true}, {"status", 200}, {"json", stale}});
  VorlekProcess p({}, env(R"JS(
(async () => {
  try {
    await pageReady;
    let answered = 0;
    const mine = vor.cloud.mine;
    vor.cloud.mine = () => mine().finally(() => answered++);
    click(document.querySelector('.tb-icons a[data-view="uploads"]'));
    await until(() => shown($e('upNote')));
    await log('slow: note=' + text($e('upNote')) + ' rows=' + rows().length);
    await shot('slow');
    await until(() => rows().length === 3, 60000);
    await log('slow answered: note=' + shown($e('upNote')) + ' usage=' + text(document.querySelector('#upUsage .usage-top')) +
              ' meter=' + document.querySelector('#upUsage .meter i').style.width);

    click($e('upReload'));
    await until(() => toasts.some((t) => t.includes('Database even weg')));
    await log('failed: note=' + text($e('upNote')) + ' rows=' + rows().length + ' usage=' + shown($e('upUsage')) +
              ' empty=' + shown($e('upEmpty')) + ' toast=' + toasts.find((t) => t.includes('Database')));
    await shot('failed');

    // An old answer that arrives after a newer one is dropped.
    const before = answered;
    click($e('upReload'));
    await log('stale asked');
    await waitAck('stale-asked');
    click($e('upReload'));
    await until(() => rows().length === 3 && answered === before + 1);
    await log('newer shown');
    await until(() => answered === before + 2, 60000);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await log('after the old answer: ' + rows().map((r) => text(r.querySelector('.t'))).join(','));

    // Nothing uploaded (the test empties the service meanwhile).
    await shot('stale-dropped');
    click($e('upReload'));
    await until(() => shown($e('upEmpty')));
    await log('empty: ' + text($e('upEmpty')) + ' usage=' + text(document.querySelector('#upUsage .usage-top')) +
              ' meter=' + document.querySelector('#upUsage .meter i').style.width + ' note=' + shown($e('upNote')));
    await shot('empty');
  } catch (e) {
    await log('error ' + e + ' ' + (e && e.stack));
  }
  await log('done');
})();
)JS"));
  // The slow answer: the page says it is loading, then shows the list.
  ASSERT_EQ(cloud.wait_for("GET", "^/api/clips/mine$", 1).size(), 1u) << p.all_err();
  // The first list is held here, so the shot shows "Laden…" with no rows; the release then lets
  // the three clips through.
  take_shot(p, "slow");
  cloud.release();
  take_shot(p, "failed");
  ASSERT_TRUE(p.wait_line("[test] stale asked", 30s)) << p.all_err();
  // Three requests at the double means the old one is held there before the page sends the newer
  // one, so the order of answers is fixed.
  ASSERT_EQ(cloud.wait_for("GET", "^/api/clips/mine$", 3).size(), 3u) << p.all_err();
  ack("stale-asked");
  ASSERT_TRUE(p.wait_line("[test] newer shown", 60s)) << p.all_err();
  // Lets the held old answer arrive after the newer list has been shown.
  cloud.release();
  take_shot(p, "stale-dropped");
  // The service is emptied so the page's next reload finds nothing uploaded.
  cloud.patch_state({{"clips", json::array()}});
  take_shot(p, "empty");
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();

  EXPECT_TRUE(p.has_line("[test] slow: note=Laden… rows=0")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] slow answered: note=false usage=Online opslag 3 kB van 0 kB meter=100%")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] failed: note=Je uploads konden niet worden geladen: Database even weg rows=0 usage=false "
                         "empty=false toast=Er ging iets mis | Database even weg"))
      << p.all_err();
  // The stale "Oud antwoord" never appears; the rows are still the three from the newer answer.
  EXPECT_TRUE(p.has_line("[test] after the old answer: Nieuw 2,Nieuw 1,Nieuw 0")) << p.all_err();
  // With nothing uploaded and a quota of 0, usage reads 0 kB of 0 kB and the meter shows 0%.
  EXPECT_TRUE(p.has_line("[test] empty: Nog niets geüpload Open een clip en klik op Uploaden . usage=Online opslag 0 kB van "
                         "0 kB meter=0% note=false"))
      << p.all_err();
}

}  // namespace
}  // namespace vorlek::test
