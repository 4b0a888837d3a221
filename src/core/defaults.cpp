// The factory value of every setting. This list is also the vocabulary of the
// store: a key that is not here cannot be written (see SettingsStore::update).
// The JSON type of each value matters: pages and the file get it unchanged, so
// integers stay integers (30, never 30.0).
#include "core/store.h"

namespace vorlek {

json default_settings() {
  json auto_clip = {
      {"enabled", true}, {"kills", true}, {"multiOnly", false}, {"wins", true},
      {"deaths", false}, {"pre", 15},     {"post", 5},          {"games", json::object()},
  };

  json s = json::object();
  s["clipSeconds"] = 30;
  s["fps"] = 60;
  s["resolution"] = "1080";
  s["quality"] = "high";
  s["monitorId"] = nullptr;
  s["systemAudio"] = true;
  s["mic"] = false;
  s["micDeviceId"] = "default";
  s["micVolume"] = 1;
  s["desktopVolume"] = 1;
  s["encoder"] = "auto";
  s["captureSource"] = "screen";
  s["gameProfiles"] = json::object();
  s["gpuPathFailed"] = nullptr;
  s["audioSource"] = "game";
  s["discordAudio"] = "separate";
  s["extraApps"] = json::array();
  s["trackVolumes"] = json::object();
  s["camera"] = false;
  s["cameraDeviceId"] = "default";
  s["cameraPos"] = "br";
  s["cameraSize"] = 0.22;
  s["cameraBake"] = false;
  s["recordMode"] = "always";
  s["hotkeyClip"] = "F8";
  s["hotkeyScreenshot"] = "F9";
  s["hotkeyRecord"] = "F10";
  s["clipSound"] = true;
  s["soundVolume"] = 0.7;
  s["discordPresence"] = true;
  s["autoClip"] = std::move(auto_clip);
  s["winNotifs"] = true;
  s["autoUpload"] = false;
  s["autoUploadPrivacy"] = "private";
  s["autoUploadKinds"] = "all";
  s["autoUploadRecordings"] = false;
  // Where the video-site uploads go: the sites' own published addresses.
  s["youtubeUploadUrl"] = "https://www.googleapis.com";
  s["tiktokApiUrl"] = "https://open.tiktokapis.com";
  s["remote"] = nullptr;
  s["userSet"] = json::array();
  s["overlay"] = true;
  s["saveDir"] = nullptr;  // filled with the default save folder at load
  s["storageLimitGB"] = 0;
  s["linkAfterClip"] = true;
  s["keyOverlay"] = false;
  s["clipHold"] = false;
  s["extraClips"] = json::array();
  s["allowVirtualCam"] = false;
  s["voiceClip"] = false;
  s["onboarded"] = false;
  s["chatClip"] = false;
  s["chatTwitch"] = "";
  s["chatKick"] = "";
  s["chatYoutube"] = "";
  s["chatWho"] = "all";
  s["chatCooldown"] = 30;
  s["chatCommand"] = "!clip";
  // Where the page reads Twitch and Kick chat, and the public values both
  // services want from an anonymous reader; settings, so they can change
  // without a new program.
  s["chatTwitchServer"] = "wss://irc-ws.chat.twitch.tv:443";
  s["chatTwitchPass"] = "QUALENBORT";
  s["chatKickServer"] = "wss://ws-us2.pusher.com";
  s["chatKickKey"] = "a51e0f8d27c4e3b6d0a1";
  // The video site whose live chat the program reads for YouTube.
  s["chatYoutubeServer"] = "https://www.youtube.com";
  s["voicePhrase"] = "clip dat";
  s["autoStart"] = true;
  s["autoStartShow"] = true;
  s["startMinimized"] = true;
  s["autoUpdate"] = true;
  s["serverUrl"] = kDefaultServerUrl;
  s["token"] = nullptr;  // the session token; get_settings never passes it on
  s["user"] = nullptr;
  return s;
}

}  // namespace vorlek
