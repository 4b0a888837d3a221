// Uploads through the real program against the local doubles of the cloud
// service, YouTube and TikTok, reached through the program's own settings:
// the editor's "Uploaden" (byte-exact at chunk edges, retried chunks, the
// clip's record, the link on the clipboard, progress in order); the library
// card's share button to YouTube and TikTok with the privacy chosen; the
// share link after F8 and the automatic upload with its queue and the
// "storage full" stop. Screenshots: <build>/e2e-shots/upload-*.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "support/cloud_double.h"
#include "support/e2e_session.h"
#include "support/signed_in_library.h"
#include "support/video_site_double.h"

namespace vorlek::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The library prelude; every toast the page shows and every upload event
// are recorded.
const std::string kUploadPrelude = std::string(kLibraryPrelude) + R"JS(
const toasts = [];
new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach((n) => toasts.push(n.textContent.replace(/\s+/g, ' ').trim()))))
  .observe(document.getElementById('toasts'), { childList: true });
const progress = [];
vor.on('upload:progress', (p) => progress.push(p));
const shareProgress = [];
vor.on('share:progress', (p) => shareProgress.push(p));
)JS";

class UploadE2E : public SignedInLibraryE2E {
 protected:
  std::string clipboard() const { return s.x({"xclip", "-o", "-selection", "clipboard"}).out; }

  json library_record(const std::string& file) const {
    std::ifstream in(save_dir() / ".vorlek" / "index.json");
    std::stringstream ss;
    ss << in.rdbuf();
    json index = json::parse(ss.str(), nullptr, false);
    // The index maps each clip's id to its record.
    if (index.is_object()) {
      for (const auto& [id, c] : index.items()) {
        if (c.is_object() && c.value("file", "") == file) return c;
      }
    }
    return nullptr;
  }

  // Finished uploads at the cloud double, oldest first.
  std::vector<json> finished_uploads() {
    std::vector<json> out;
    json ups = cloud.state()["extra"].value("uploads", json::object());
    for (auto& [id, up] : ups.items()) {
      if (up.value("finished", false)) {
        up["id"] = id;
        out.push_back(up);
      }
    }
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["init_ms"] < b["init_ms"]; });
    return out;
  }

  template <class F>
  bool eventually(F pred, std::chrono::milliseconds limit) {
    for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
      if (pred()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return pred();
  }

};

TEST_F(UploadE2E, EditorUploadIsByteExactAtChunkEdgesAndRetriesChunks) {
  if (!have_program("ffmpeg") || !have_program("xclip")) GTEST_SKIP() << "ffmpeg and xclip are needed";
  sign_in();
  make_video("Upload clip.mp4");
  const std::string bytes = read_file(save_dir() / "Upload clip.mp4");
  const std::uint64_t n = bytes.size();
  // One upload each: the file one byte below a chunk, exactly a chunk, one
  // byte over, and several chunks.
  const std::vector<std::uint64_t> chunk_sizes = {n + 1, n, n - 1, (n + 3) / 4};
  const std::vector<std::uint64_t> want_chunks = {1, 1, 2, 4};
  cloud.patch_state({{"extra", {{"upload_chunk_sizes", chunk_sizes}}}});
  // The first three chunk posts fail; the fourth attempt goes through.
  cloud.fault({{"path", "^/api/upload/chunk$"}, {"times", 3}, {"status", 503}, {"json", {{"error", "even niet"}}}});
  write_settings(json::object());

  VorlekProcess p({}, s.env(kUploadPrelude + R"JS(
(async () => {
  try {
    await pageReady;
    await until(() => card('Upload clip'));
    click(card('Upload clip').querySelector('.thumb'));
    await until(() => state.view === 'editor' && state.current);
    for (let round = 0; round < 4; round++) {
      const before = state.current.upload ? state.current.upload.at : null;
      progress.length = 0;
      $e('edPrivacy').value = 'unlisted';
      click($e('edUpload'));
      await until(() => !$e('edUpload').disabled && state.current.upload && state.current.upload.at !== before, 120000);
      await log('round ' + round + ' progress=' + JSON.stringify(progress.map((p) => p.progress)) +
                ' ids=' + JSON.stringify([...new Set(progress.map((p) => p.id))]) +
                ' upload=' + JSON.stringify(state.current.upload) + ' button=' + $e('edUpload').textContent);
    }
    await log('toasts=' + JSON.stringify(toasts));
    await log('shot:editor');
    await sleep(1500);
  } catch (e) {
    await log('error ' + e);
  }
  await log('done');
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] shot:editor", 420s)) << p.all_err();
  s.screenshot("upload-editor");
  ASSERT_TRUE(p.wait_line("[test] done", 30s)) << p.all_err();

  const std::vector<json> ups = finished_uploads();
  ASSERT_EQ(ups.size(), 4u) << p.all_err();
  for (std::size_t i = 0; i < ups.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ups[i]["init"]["privacy"], "unlisted");
    EXPECT_EQ(ups[i]["init"]["size"], n);
    EXPECT_EQ(ups[i]["init"]["filename"], "Upload clip.mp4");
    EXPECT_EQ(ups[i]["chunks"].size(), want_chunks[i]);
    EXPECT_EQ(ups[i]["thumb_type"], "image/jpeg");
    auto blob = cloud.blob("uploads/" + ups[i]["slug"].get<std::string>());
    ASSERT_TRUE(blob);
    EXPECT_TRUE(*blob == bytes) << "the double holds other bytes than the clip";
    auto line = p.wait_line("[test] round " + std::to_string(i) + " progress=", 1s);
    ASSERT_TRUE(line);
    // One event per chunk, rising, ending at 1 (100 %), for this clip only.
    std::string prog = line->substr(line->find("progress=") + 9);
    json fractions = json::parse(prog.substr(0, prog.find(" ids=")));
    ASSERT_EQ(fractions.size(), want_chunks[i]);
    for (std::size_t k = 1; k < fractions.size(); ++k) EXPECT_LT(fractions[k - 1], fractions[k]);
    EXPECT_EQ(fractions.back(), 1);
    EXPECT_NE(line->find("ids=[\""), std::string::npos);
  }
  // Three refused posts of the first chunk, then its fourth attempt.
  int first_chunk_posts = 0;
  for (const auto& r : cloud.log()) {
    if (r["path"] == "/api/upload/chunk" && r["target"].get<std::string>().find("index=0") != std::string::npos &&
        r["target"].get<std::string>().find("id=" + ups[0]["id"].get<std::string>()) != std::string::npos) {
      ++first_chunk_posts;
    }
  }
  EXPECT_EQ(first_chunk_posts, 4);

  // The library keeps the last upload; the clipboard holds its link.
  const json rec = library_record("Upload clip.mp4");
  ASSERT_TRUE(rec.is_object()) << p.all_err();
  const json& up = rec["upload"];
  EXPECT_EQ(up["slug"], ups.back()["slug"]);
  EXPECT_EQ(up["privacy"], "unlisted");
  EXPECT_EQ(up["url"], cloud.url() + "/c/" + ups.back()["slug"].get<std::string>());
  EXPECT_TRUE(up["at"].is_number_unsigned());
  EXPECT_EQ(clipboard(), up["url"].get<std::string>());
  auto shown = p.wait_line("[test] toasts=", 1s);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("Geüpload — link gekopieerd" + up["url"].get<std::string>()), std::string::npos) << *shown;
}

TEST_F(UploadE2E, ShareButtonPostsToYouTubeAndTikTokWithTheChosenPrivacy) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  VideoSiteDouble youtube(VideoSiteDouble::Site::youtube);
  VideoSiteDouble tiktok(VideoSiteDouble::Site::tiktok);
  youtube.faults({{"token", "yt-toegang"}});
  tiktok.faults({{"token", "tt-toegang"}});
  sign_in();
  // The service's side of linked accounts: status and short-lived tokens.
  cloud.patch_state(
      {{"extra",
        {{"share_status",
          {{"providers",
            {{"youtube", {{"enabled", true}, {"connected", true}, {"account", "Speler TV"}}},
             {"tiktok", {{"enabled", true}, {"connected", true}, {"account", "speler"}, {"direct_post", true}}}}}}},
         {"share_tokens",
          {{"youtube", {{"access_token", "yt-toegang"}}},
           {"tiktok", {{"access_token", "tt-toegang"}, {"direct_post", true}}}}}}}});
  make_video("⚡ Staand.mp4", "180x320", 2);
  write_settings({{"youtubeUploadUrl", youtube.url()}, {"tiktokApiUrl", tiktok.url()}});

  VorlekProcess p({}, s.env(kUploadPrelude + R"JS(
(async () => {
  try {
    await pageReady;
    await until(() => card('⚡ Staand'));
    const share = async (provider, privacy) => {
      click(card('⚡ Staand').querySelector('[data-act="share"]'));
      await until(() => !$e('shareModal').classList.contains('hidden') && $e('shTargets').querySelector('.share-t.' + provider));
      $e('shPrivacy').value = privacy;
      shareProgress.length = 0;
      click($e('shTargets').querySelector('.share-t.' + provider));
      await until(() => !shareBusy && /Geplaatst|Klaar|mislukt|weigerde/.test($e('shMsg').textContent), 120000);
      await log(provider + ' msg=' + $e('shMsg').textContent + ' title=' + $e('shTitle').value + ' tip=' + $e('shTip').textContent +
                ' pct=' + JSON.stringify(shareProgress.map((p) => p.pct)) + ' bar=' + $e('shBar').style.width);
    };
    await share('youtube', 'private');
    await log('shot:share');
    await sleep(1500);
    await share('tiktok', 'unlisted');
    await log('toasts=' + JSON.stringify(toasts));
  } catch (e) {
    await log('error ' + e);
  }
  await log('done');
})();
)JS"));
  ASSERT_TRUE(p.wait_line("[test] shot:share", 240s)) << p.all_err();
  s.screenshot("upload-share-youtube");
  ASSERT_TRUE(p.wait_line("[test] done", 240s)) << p.all_err();
  const std::string clip_bytes = read_file(save_dir() / "⚡ Staand.mp4");

  auto yt_line = p.wait_line("[test] youtube msg=", 1s);
  ASSERT_TRUE(yt_line);
  EXPECT_NE(yt_line->find("msg=Geplaatst! Bekijk je video"), std::string::npos) << *yt_line;
  EXPECT_NE(yt_line->find("title=Staand tip=Mooi in 9:16"), std::string::npos) << *yt_line;
  EXPECT_NE(yt_line->find("bar=100%"), std::string::npos) << *yt_line;
  const json yt_ups = youtube.uploads();
  ASSERT_EQ(yt_ups.size(), 1u);
  EXPECT_EQ(yt_ups[0]["metadata"]["status"]["privacyStatus"], "private");
  EXPECT_EQ(yt_ups[0]["metadata"]["snippet"]["title"], "Staand");
  EXPECT_TRUE(yt_ups[0]["put_authorization"].is_null());
  EXPECT_EQ(read_file(yt_ups[0]["file"].get<std::string>()), clip_bytes);

  auto tt_line = p.wait_line("[test] tiktok msg=", 1s);
  ASSERT_TRUE(tt_line);
  EXPECT_NE(tt_line->find("msg=Geplaatst!"), std::string::npos) << *tt_line;
  const json tt_ups = tiktok.uploads();
  ASSERT_EQ(tt_ups.size(), 1u);
  EXPECT_EQ(tt_ups[0]["mode"], "direct");
  EXPECT_EQ(tt_ups[0]["post_info"]["privacy_level"], "SELF_ONLY");
  EXPECT_EQ(read_file(tt_ups[0]["file"].get<std::string>()), clip_bytes);
  auto shown = p.wait_line("[test] toasts=", 1s);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("Op YouTube geplaatst⚡ Staand"), std::string::npos) << *shown;
  EXPECT_NE(shown->find("Naar TikTok gestuurd⚡ Staand"), std::string::npos) << *shown;
  // The cloud gave out the tokens; they went to the sites and nowhere else.
  for (const auto& r : tiktok.log()) {
    if (r["path"].get<std::string>().rfind("/v2/", 0) == 0) {
      EXPECT_EQ(r["headers"]["authorization"], "Bearer tt-toegang");
    }
  }
}


// The page side of the background uploads: every toast as a line; after the
// first share link the user switches the link off (the settings channel).
constexpr const char* kToastLines = R"JS(
(async () => {
  for (let i = 0; i < 300 && typeof state === 'undefined'; i++) await sleep(100);
  let linkOff = false;
  new MutationObserver((ms) => ms.forEach((m) => m.addedNodes.forEach(async (n) => {
    const text = n.textContent.replace(/\s+/g, ' ').trim();
    await log('toast ' + text);
    if (text.startsWith('Geüpload — link gekopieerd') && !linkOff) {
      linkOff = true;
      await vor.settings.set({ linkAfterClip: false });
      await log('link off');
    }
  }))).observe(document.getElementById('toasts'), { childList: true });
  await log('watching');
})();
)JS";

class BackgroundUploadE2E : public UploadE2E {
 protected:
  // F8 until one more clip is saved and reported ("Clip opgeslagen" comes
  // after the save has queued it); a press inside the program's cooldown is
  // refused with the seconds left ("Even wachten"), and the press after them
  // counts.
  bool clip_with_f8(VorlekProcess& p) {
    const int before = count_lines(p, "[test] toast Clip opgeslagen");
    for (int tries = 0; tries < 20; ++tries) {
      const int refused = count_lines(p, "[test] toast Even wachten");
      s.x({"xdotool", "key", "F8"});
      const bool answered = eventually(
          [&] {
            return count_lines(p, "[test] toast Clip opgeslagen") > before ||
                   count_lines(p, "[test] toast Even wachten") > refused;
          },
          10s);
      if (count_lines(p, "[test] toast Clip opgeslagen") > before) return true;
      if (answered) std::this_thread::sleep_for(std::chrono::seconds(refusal_seconds(p)));
    }
    return false;
  }
  // The seconds the last refusal asked to wait ("Je kunt over N seconden weer clippen").
  int refusal_seconds(VorlekProcess& p) {
    const std::string all = p.all_err();
    const auto at = all.rfind("weer clippen");
    const auto over = all.rfind("Je kunt over ", at);
    if (at == std::string::npos || over == std::string::npos) return 1;
    return std::clamp(std::atoi(all.c_str() + over + 13), 1, 5);
  }
  long long created_at(const std::string& file) const {
    json rec = library_record(file);
    return rec.is_object() ? rec.value("createdAt", 0LL) : 0;
  }
  int count_lines(VorlekProcess& p, const std::string& needle) {
    const std::string all = p.all_err();
    int n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  std::unique_ptr<VorlekProcess> start(const json& settings) {
    write_settings(settings);
    auto env = s.env(kToastLines);
    env.emplace_back("VORLEK_FAKE_CAPTURE", "1");
    auto p = std::make_unique<VorlekProcess>(std::vector<std::string>{}, env);
    EXPECT_TRUE(p->wait_line("[test] watching", 60s)) << p->all_err();
    EXPECT_TRUE(eventually([&] { return s.buffered_segments() >= 2; }, 150s)) << p->all_err();
    return p;
  }
};

TEST_F(BackgroundUploadE2E, ShareLinkAfterF8ThenAutomaticUploadsInQueueOrder) {
  if (!have_program("xclip")) GTEST_SKIP() << "xclip is needed";
  sign_in();
  auto p = start({{"linkAfterClip", true}, {"autoUpload", true}, {"autoUploadPrivacy", "private"}, {"clipSeconds", 5}});

  // F8: saved, uploaded hidden once (the automatic upload leaves it), link on the clipboard.
  ASSERT_TRUE(clip_with_f8(*p)) << p->all_err();
  ASSERT_TRUE(p->wait_line("[test] toast Geüpload — link gekopieerd", 120s)) << p->all_err();
  std::vector<json> ups = finished_uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["init"]["privacy"], "unlisted");
  EXPECT_EQ(clipboard(), cloud.url() + "/c/" + ups[0]["slug"].get<std::string>());
  const std::string shared_file = ups[0]["init"]["filename"];
  s.screenshot("upload-share-link");

  // Without the link, each saved clip joins the queue and goes up privately,
  // in the order saved, each after its wait.
  ASSERT_TRUE(p->wait_line("[test] link off", 30s)) << p->all_err();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(clip_with_f8(*p)) << i << p->all_err();
  ASSERT_TRUE(eventually([&] { return finished_uploads().size() >= 4; }, 180s)) << p->all_err();
  ups = finished_uploads();
  ASSERT_EQ(ups.size(), 4u);
  int shared_count = 0;
  for (const auto& u : ups) shared_count += u["init"]["filename"] == shared_file;
  EXPECT_EQ(shared_count, 1) << "the clip with a share link went up twice";
  for (std::size_t i = 1; i < ups.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ups[i]["init"]["privacy"], "private");
    EXPECT_LT(created_at(ups[i - 1]["init"]["filename"]), created_at(ups[i]["init"]["filename"]));
    // Each queued clip waits 4 s before its turn.
    EXPECT_GE(ups[i]["init_ms"].get<long long>() - ups[i - 1]["finish_ms"].get<long long>(), 4000);
  }
  // The last toast follows the double's answer to the last finish.
  EXPECT_TRUE(eventually([&] { return count_lines(*p, "[test] toast Clip veilig in je cloud") >= 3; }, 60s))
      << p->all_err();
}

TEST_F(BackgroundUploadE2E, StorageFullStopsTheQueueOnceAndOtherErrorsDoNot) {
  sign_in();
  auto p = start({{"linkAfterClip", false}, {"autoUpload", true}, {"clipSeconds", 5}});
  const std::string init = "^/api/upload/init$";

  // An error whose words happen to say "vol" and "opslag" is no full storage:
  // the clip queued behind it still goes up.
  cloud.fault({{"path", init}, {"times", 1}, {"stall", true}, {"status", 500},
               {"json", {{"error", "Opslagserver overvol, probeer later"}}}});
  ASSERT_TRUE(clip_with_f8(*p)) << p->all_err();
  ASSERT_EQ(cloud.wait_for("POST", init, 1, 60s).size(), 1u) << p->all_err();
  ASSERT_TRUE(clip_with_f8(*p)) << p->all_err();  // queued behind the stalled one
  cloud.release();
  ASSERT_TRUE(eventually([&] { return finished_uploads().size() == 1; }, 120s)) << p->all_err();
  EXPECT_EQ(count_lines(*p, "Online opslag is vol"), 0);

  // Storage full (status 413, the service's code): the queue is dropped with
  // one toast; a second time, no second toast.
  cloud.clear_log();
  cloud.fault({{"path", init}, {"times", 1}, {"stall", true}, {"status", 413},
               {"json", {{"error", "Je opslag is op"}, {"code", "storage_full"}}}});
  ASSERT_TRUE(clip_with_f8(*p)) << p->all_err();
  ASSERT_EQ(cloud.wait_for("POST", init, 1, 60s).size(), 1u) << p->all_err();
  ASSERT_TRUE(clip_with_f8(*p)) << p->all_err();  // queued behind, dropped with the queue
  cloud.release();
  ASSERT_TRUE(p->wait_line("[test] toast Online opslag is vol", 60s)) << p->all_err();

  cloud.fault({{"path", init}, {"times", 1}, {"status", 413}, {"json", {{"error", "Je opslag is op"}, {"code", "storage_full"}}}});
  ASSERT_TRUE(clip_with_f8(*p)) << p->all_err();
  ASSERT_EQ(cloud.wait_for("POST", init, 2, 60s).size(), 2u) << p->all_err();
  // A later clip goes up again; by its toast the worker has long passed the refusal.
  ASSERT_TRUE(clip_with_f8(*p)) << p->all_err();
  ASSERT_TRUE(eventually([&] { return finished_uploads().size() == 2; }, 120s)) << p->all_err();
  ASSERT_TRUE(p->wait_line("[test] toast Clip veilig in je cloud", 30s)) << p->all_err();
  EXPECT_EQ(count_lines(*p, "[test] toast Online opslag is vol"), 1) << p->all_err();
  // The clip queued behind the first refusal was dropped: three inits since.
  EXPECT_EQ(cloud.wait_for("POST", init, 3, 1s).size(), 3u);
}

}  // namespace
}  // namespace vorlek::test
