// Passing clips on, through the real program against the doubles of the
// cloud service, YouTube and TikTok, reached through the program's own
// settings: the share dialog while the service is slow, fails or offers
// nothing; an upload to YouTube with its progress, the dialog staying open
// until it ends; linking TikTok in the browser, the dialog filled again and
// shown 15 s after the link, then uploading; and sending a
// freshly uploaded clip to friends from the editor, with tags and the story.
// Screenshots: <build>/e2e-shots/share-*.png.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/signed_in_library.h"
#include "support/process_util.h"
#include "support/video_site_double.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits, clicks, the library's cards and every toast ("title | sub").
const std::string kSharePrelude = std::string(kPageStepPrelude) + R"JS(
const until = async (fn, ms = 60000) => { for (let t = Date.now(); Date.now() - t < ms; await sleep(100)) if (await fn()) return true; return !!(await fn()); };
const $e = (id) => document.getElementById(id);
const click = (el) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
const shown = (el) => !!el && el.getClientRects().length > 0;
const text = (el) => (el ? el.innerText.replace(/\s+/g, ' ').trim() : '');
const card = (title) => Array.from(document.querySelectorAll('#grid .card-clip')).find((c) => c.querySelector('.t').textContent === title);
const pageReady = (async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  await until(() => !document.getElementById('splash'));
  document.querySelector('#topNav a[data-view="clips"]').click();
})();
const toasts = [];
new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(n.innerText.trim().replace(/\s*\n+\s*/g, ' | ')))))
  .observe(document.getElementById('toasts'), { childList: true });
)JS";

// Builds on the signed-in library fixture (sign_in, cloud, make_video, write_settings, save_dir)
// and adds an environment where the desktop URL openers are scripts that only record what they
// were asked to open. A test can then check which pages the program tried to open without any
// browser starting.
class SharePagesE2E : public SignedInLibraryE2E {
 protected:
  // The environment with openers that only note what they were asked to open.
  EnvList env(const std::string& script) {
    // The fake openers go in a bin folder under the session root. It is put first on PATH below,
    // so the program's calls to xdg-open or gio reach these scripts instead of the real tools.
    const fs::path bin = s.root() / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"xdg-open", "gio"}) {
      // Each call appends its whole argument list as one line to opened.txt, so the file gains one
      // line per open request and is created by the first one.
      write_file(bin / tool, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened().string() + "'\n");
      ::chmod((bin / tool).c_str(), 0755);
    }
    // The share prelude comes before the test's own script, so until, card, toasts and pageReady
    // exist before the test code runs.
    auto e = s.env(kSharePrelude + script);
    // If PATH is unset, the fallback /usr/bin:/bin still lets ordinary tools be found after the
    // fake bin folder.
    const char* path = std::getenv("PATH");
    e.emplace_back("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    return e;
  }
  // opened.txt only appears after the first open request, which is why the test waits for it to
  // exist before reading it.
  fs::path opened() const { return s.root() / "opened.txt"; }
};

// The page script and this C++ body move together through named steps ('fail', 'empty', 'offer',
// 'progress-seen', 'linked'). Before each cloud.step call the C++ side reshapes a double, and the
// page waits at the step of the same name. Changing the order on one side without the other leaves
// a wait_line to time out.
TEST_F(SharePagesE2E, ShareToYouTubeWithProgressThenLinkTikTokAndUpload) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  VideoSiteDouble youtube(VideoSiteDouble::Site::youtube);
  VideoSiteDouble tiktok(VideoSiteDouble::Site::tiktok);
  // The YouTube double wants this access token and holds a PUT once it has read 1 << 20 bytes (1
  // MiB), so the upload stays part-way until youtube.release() is called.
  youtube.faults({{"token", "yt-toegang"}, {"stall_put_after", 1 << 20}});
  tiktok.faults({{"token", "tt-toegang"}});
  sign_in();
  // The connect_url offered for TikTok. At the end it is looked for in opened.txt to show the
  // program opened this page.
  const std::string link_page = cloud.url() + "/koppel/tiktok";
  // The offer has YouTube connected, TikTok not yet linked, and Vimeo connected. The expected
  // target list has only TikTok and YouTube, so Vimeo must be left out.
  cloud.patch_state({{"extra",
                      {{"share_status",
                        {{"providers",
                          {{"youtube", {{"enabled", true}, {"connected", true}, {"account", "Speler TV"}}},
                           {"tiktok", {{"enabled", true}, {"connected", false}, {"connect_url", link_page}}},
                           {"vimeo", {{"enabled", true}, {"connected", true}}}}}}},
                       {"share_tokens", {{"youtube", {{"access_token", "yt-toegang"}}}}}}}});
  // The first status request is held, the second fails, the third finds nothing on offer.
  cloud.fault({{"path", "^/api/share/status$"}, {"times", 1}, {"stall", true}});
  // Full-frame noise at a very low quantiser makes even a 4-second 720p clip large, which the size
  // check below needs.
  make_video("⚡ Groot.mp4", "1280x720", 4, {"-vf", "noise=alls=100:allf=t", "-qp", "8"});
  const auto size = fs::file_size(save_dir() / "⚡ Groot.mp4");
  // 6 << 20 is 6,291,456 bytes, six times the 1 MiB the YouTube double reads before it holds. The
  // progress bar can then be caught strictly between 0 % and 99 %.
  ASSERT_GT(size, 6u << 20) << "the clip must be several times what the double reads before it holds";
  // Both upload endpoints point at the doubles. Manual record mode and no auto-update keep the
  // program from doing other work during the test.
  write_settings({{"youtubeUploadUrl", youtube.url()}, {"tiktokApiUrl", tiktok.url()}, {"recordMode", "manual"}, {"autoUpdate", false}});

  VorlekProcess p({}, env(R"JS(
(async () => {
  try {
    await pageReady;
    await until(() => card('⚡ Groot'));
    const modal = $e('shareModal');
    const targets = $e('shTargets');
    const open = async () => {
      click(card('⚡ Groot').querySelector('[data-act="share"]'));
      await until(() => shown(modal));
    };
    const close = () => click(modal.querySelector('[data-close]'));
    // Held: the dialog says it is loading, then draws the targets.
    await open();
    await log('slow targets=' + text(targets) + ' title=' + $e('shTitle').value + ' clip=' + text($e('shClip')));
    await log('shot:slow');
    await until(() => targets.querySelector('.share-t'));
    await log('targets=' + JSON.stringify(Array.from(targets.querySelectorAll('.share-t')).map((b) => text(b))));
    close();
    await step('fail');
    await open();
    await until(() => targets.querySelector('.err'));
    await log('failed targets=' + text(targets));
    close();
    await step('empty');
    await open();
    await until(() => !/Laden/.test(text(targets)));
    await log('empty targets=' + text(targets));
    close();
    await step('offer');
    await open();
    await until(() => targets.querySelector('.share-t.youtube'));
    // YouTube: progress while the site holds the upload; the dialog cannot
    // be closed meanwhile.
    $e('shPrivacy').value = 'unlisted';
    click(targets.querySelector('.share-t.youtube'));
    await until(() => { const w = parseFloat($e('shBar').style.width); return w > 0 && w < 99; });
    await log('progress msg=' + $e('shMsg').textContent + ' bar>0 disabled=' + targets.querySelector('.share-t.youtube').disabled);
    await log('shot:progress');
    await step('progress-seen');
    close();
    click(modal);
    await log('closed while busy shown=' + shown(modal));
    await until(() => toasts.some((t) => t.startsWith('Op YouTube geplaatst')), 180000);
    await log('yt toasts=' + JSON.stringify(toasts.filter((t) => /YouTube/.test(t))) + ' msg=' + $e('shMsg').textContent + ' bar=' + $e('shBar').style.width);
    close();
    // TikTok, not linked yet: the click opens the linking page and marks the
    // button linked. The user links it and closes the dialog; 15 s after the
    // link the dialog is filled again from the service and shown, and a
    // click uploads.
    await open();
    await until(() => targets.querySelector('.share-t.tiktok'));
    click(targets.querySelector('.share-t.tiktok'));
    await until(() => /Koppel je account/.test($e('shMsg').textContent));
    await log('link msg=' + $e('shMsg').textContent + ' linked=' + targets.querySelector('.share-t.tiktok').dataset.linked);
    await step('linked');
    close();
    await until(() => shown(modal) && /Posten als/.test(text(targets.querySelector('.share-t.tiktok small'))), 60000);
    await log('refilled msg=' + $e('shMsg').textContent + ' sub=' + text(targets.querySelector('.share-t.tiktok small')));
    const msgs = [];
    new MutationObserver(() => msgs.push($e('shMsg').textContent + ' link=' + !!$e('shLink')))
      .observe($e('shMsg'), { childList: true, characterData: true, subtree: true });
    click(targets.querySelector('.share-t.tiktok'));
    await until(() => toasts.some((t) => t.startsWith('Naar TikTok gestuurd')), 180000);
    await until(() => !shareBusy);
    await log('tiktok msgs=' + JSON.stringify(msgs.filter((m) => !/^Uploaden/.test(m))));
    await log('shot:tiktok');
  } catch (e) {
    await log('error ' + e);
  }
  await log('done');
})();
)JS"));
  // The screenshot is taken while the first status request is still held, so it shows the loading
  // state. cloud.release() then lets that request through so the targets can be drawn.
  ASSERT_TRUE(p.wait_line("[test] shot:slow", 120s)) << p.all_err();
  s.screenshot("share-slow");
  cloud.release();
  ASSERT_TRUE(p.wait_line("[test] targets=", 30s)) << p.all_err();
  // The next status request gets a 502 with an error JSON, and the dialog is expected to show that
  // message as it stands.
  cloud.fault({{"path", "^/api/share/status$"}, {"times", 1}, {"status", 502}, {"json", {{"error", "Koppelingen even onbereikbaar"}}}});
  cloud.step("fail");
  ASSERT_TRUE(p.wait_line("[test] failed targets=", 30s)) << p.all_err();
  // The full offer is kept before providers is set to null, because the 'offer' step needs it
  // back. With null providers the dialog shows the "sharing is still off on the server" text.
  const json offer = cloud.state()["extra"]["share_status"];
  cloud.patch_state({{"extra", {{"share_status", {{"providers", nullptr}}}}}});
  cloud.step("empty");
  ASSERT_TRUE(p.wait_line("[test] empty targets=", 30s)) << p.all_err();
  cloud.patch_state({{"extra", {{"share_status", offer}}}});
  cloud.step("offer");
  ASSERT_TRUE(p.wait_line("[test] shot:progress", 120s)) << p.all_err();
  s.screenshot("share-progress");
  // After this step the page presses the close button and clicks the backdrop while the upload is
  // held. The dialog must stay shown through both.
  cloud.step("progress-seen");
  ASSERT_TRUE(p.wait_line("[test] closed while busy", 30s)) << p.all_err();
  // Letting the held upload finish. The page waits up to 180 s for the success toast, then clicks
  // the unlinked TikTok target.
  youtube.release();
  ASSERT_TRUE(p.wait_line("[test] link msg=", 180s)) << p.all_err();
  // Once the page has asked for linking, the service reports TikTok connected as "speler" with
  // direct_post false. The expectations below pair this with the "(als concept)" subtitle and an
  // upload in "inbox" mode.
  cloud.patch_state({{"extra",
                      {{"share_status", {{"providers", {{"tiktok", {{"connected", true}, {"account", "speler"}, {"direct_post", false}}}}}}},
                       {"share_tokens", {{"tiktok", {{"access_token", "tt-toegang"}, {"direct_post", false}}}}}}}});
  // Releasing 'linked' lets the page close the dialog. It then waits up to 60 s for the dialog to
  // come back filled with the new TikTok subtitle.
  cloud.step("linked");
  ASSERT_TRUE(p.wait_line("[test] shot:tiktok", 180s)) << p.all_err();
  s.screenshot("share-tiktok");
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();

  // The title field takes the clip name without the leading symbol, while the clip line keeps it
  // and adds the length: 4 s shows as 0:04.
  EXPECT_TRUE(p.has_line("[test] slow targets=Laden… title=Groot clip=⚡ Groot · 0:04")) << p.all_err();
  // Only the platforms the program can upload to.
  EXPECT_TRUE(p.has_line("[test] targets=[\"♪ TikTok Eerst koppelen →\",\"▶ YouTube Shorts Posten als Speler TV\"]")) << p.all_err();
  // The 502 body's error text replaces the targets list.
  EXPECT_TRUE(p.has_line("[test] failed targets=Koppelingen even onbereikbaar")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] empty targets=Delen naar YouTube/TikTok staat nog uit op de server.")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] progress msg=Uploaden naar YouTube… bar>0 disabled=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] closed while busy shown=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] yt toasts=[\"Op YouTube geplaatst | ⚡ Groot\"] msg=Geplaatst! Bekijk je video bar=100%"))
      << p.all_err();
  // linked=1 is the button's data-linked value, set by the click that opened the linking page.
  EXPECT_TRUE(p.has_line("[test] link msg=Koppel je account in de browser en klik daarna nog een keer. linked=1")) << p.all_err();
  // The recorded messages drop any starting with "Uploaden", leaving one final message and no
  // shLink element.
  EXPECT_TRUE(p.has_line("[test] tiktok msgs=[\"Klaar! Open de TikTok-app: je clip staat bij je meldingen/concepten om te "
                         "posten. link=false\"]"))
      << p.all_err();
  // The message line is empty when the dialog comes back. Only the TikTok subtitle changes.
  EXPECT_TRUE(p.has_line("[test] refilled msg= sub=Posten als speler (als concept)")) << p.all_err();

  // Each double stores the received file, and both must match the saved clip byte for byte.
  const std::string bytes = read_file(save_dir() / "⚡ Groot.mp4");
  const json yt = youtube.uploads();
  ASSERT_EQ(yt.size(), 1u);
  // The page set shPrivacy to 'unlisted' before clicking YouTube, and that value must reach the
  // upload metadata.
  EXPECT_EQ(yt[0]["metadata"]["status"]["privacyStatus"], "unlisted");
  EXPECT_EQ(read_file(yt[0]["file"].get<std::string>()), bytes);
  const json tt = tiktok.uploads();
  ASSERT_EQ(tt.size(), 1u);
  EXPECT_EQ(tt[0]["mode"], "inbox");
  EXPECT_EQ(read_file(tt[0]["file"].get<std::string>()), bytes);
  // The linking page was opened once, for the one unlinked click.
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened()); }, 10s));
  // Matching first and last positions mean link_page appears at most once in opened.txt. The wait
  // above makes sure the file exists.
  EXPECT_EQ(read_file(opened()).find(link_page), read_file(opened()).rfind(link_page)) << read_file(opened());
}

// A clip uploaded from the editor offers sending, the story and tags at once;
// the send dialog lists the friends, sends a name ticked and typed again
// once, keeps itself open when the service refuses, and closes on success.
TEST_F(SharePagesE2E, SendAFreshlyUploadedClipToFriendsFromTheEditor) {
  // ffmpeg is needed to make the clip, so the test is skipped without it.
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  sign_in();
  cloud.add_user("ada", "x");
  cloud.add_user("bo", "x");
  // Under the key "speler" the friends are ada and bo. The send dialog is expected to list exactly
  // these two, in this order.
  cloud.patch_state({{"extra", {{"social", {{"friends", {{"speler", {"ada", "bo"}}}}}}}}});
  // A small 2-second clip is enough here. Only the editor's upload and social actions are under
  // test.
  make_video("Clutch.mp4", "320x180", 2);
  write_settings({{"recordMode", "manual"}, {"autoUpdate", false}});

  VorlekProcess p({}, env(R"JS(
(async () => {
  try {
    await pageReady;
    await until(() => card('Clutch'));
    click(card('Clutch').querySelector('.thumb'));
    await until(() => state.view === 'editor' && state.current);
    await log('before upload social=' + text($e('edSocial')));
    click($e('edUpload'));
    await until(() => $e('edSend'), 120000);
    await log('after upload social=' + JSON.stringify(Array.from($e('edSocial').querySelectorAll('button')).map((b) => b.textContent)));
    $e('edTagName').value = '  bo ';
    click($e('edTagAdd'));
    await until(() => document.querySelector('#edTags .tag-chip'));
    await log('tags=' + JSON.stringify(Array.from(document.querySelectorAll('#edTags .tag-chip')).map((c) => c.dataset.name)) + ' field=' + JSON.stringify($e('edTagName').value));
    click($e('edStory'));
    await until(() => toasts.some((t) => t.startsWith('In je story gezet')));
    click($e('edSend'));
    await until(() => document.querySelector('.send-box'));
    const box = document.querySelector('.send-box');
    await log('dialog=' + text(box.querySelector('h3')) + ' friends=' + JSON.stringify(Array.from(box.querySelectorAll('.send-list input')).map((i) => i.value)));
    await log('shot:send');
    click(box.querySelector('[data-send="go"]'));
    await until(() => toasts.some((t) => t.startsWith('Kies iemand')));
    box.querySelector('.send-list input[value="ada"]').checked = true;
    box.querySelector('.send-extra').value = ' ada ';
    box.querySelector('.send-note').value = ' kijk dit ';
    // The first send is refused; the dialog stays for another try.
    await step('refuse');
    click(box.querySelector('[data-send="go"]'));
    await until(() => toasts.some((t) => t.startsWith('Er ging iets mis')));
    await log('refused open=' + document.body.contains(box));
    click(box.querySelector('[data-send="go"]'));
    await until(() => !document.body.contains(box));
    await log('sent toasts=' + JSON.stringify(toasts.filter((t) => /Verstuurd|Kies|mis/.test(t))));
  } catch (e) {
    await log('error ' + e);
  }
  await log('done');
})();
)JS"));
  // The send dialog is captured before any fault is set. The first empty send only has to produce
  // the "Kies iemand" toast.
  ASSERT_TRUE(p.wait_line("[test] shot:send", 180s)) << p.all_err();
  s.screenshot("share-send");
  // Only the next request whose path ends in /send fails, once, with a 404 and an error text. The
  // page's second try then succeeds and the dialog closes.
  cloud.fault({{"path", ".*/send$"}, {"times", 1}, {"status", 404}, {"json", {{"error", "Gebruiker bestaat niet"}}}});
  cloud.step("refuse");
  ASSERT_TRUE(p.wait_line("[test] done", 60s)) << p.all_err();
  EXPECT_FALSE(p.has_line("[test] error")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] before upload social=Upload je clip eerst om vrienden te taggen of hem te sturen.")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] after upload social=[\"📨 Naar vriend sturen\",\"⭕ In je story\",\"Taggen\"]")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] tags=[\"bo\"] field=\"\"")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] dialog=📨 Clip sturen friends=[\"ada\",\"bo\"]")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] refused open=true")) << p.all_err();
  EXPECT_TRUE(p.has_line("[test] sent toasts=[\"Kies iemand\",\"Er ging iets mis | Gebruiker bestaat niet\",\"Verstuurd | Naar ada\"]"))
      << p.all_err();

  // Only the successful send is stored, so exactly one entry is expected despite three presses of
  // the send button.
  const json social = cloud.state()["extra"]["social"];
  ASSERT_EQ(social["sent"].size(), 1u) << social.dump();
  EXPECT_EQ(social["sent"][0]["to"], "ada");
  // The note was typed as ' kijk dit ' and arrives trimmed.
  EXPECT_EQ(social["sent"][0]["note"], "kijk dit");
  ASSERT_EQ(social["stories"].size(), 1u);
  // The story entry gives the uploaded clip's slug. It is used to find the tags and the send route
  // that belong to that upload.
  const std::string slug = social["stories"][0]["clip"];
  EXPECT_FALSE(slug.empty());
  EXPECT_EQ(social["tags"][slug], json::array({"bo"}));
  // The send went to the uploaded clip's route, its body the names once.
  for (const json& r : cloud.log()) {
    if (r["path"] == "/api/clips/" + slug + "/send") {
      // ada was both ticked and typed (as ' ada '), yet the body names her once. Any request to
      // this route must have exactly this body.
      EXPECT_EQ(r["body"], (json{{"to", {"ada"}}, {"note", "kijk dit"}}));
    }
  }
}

}  // namespace
}  // namespace vorlek::test
