// The page assets embedded in the program at build time (ui/ compressed with
// brotli by cmake/embed_assets.cpp). Keys are paths inside ui/ with a leading
// slash: "/renderer/index.html". Nothing is read from disk at run time, so no
// request path can reach outside this table.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlek {

struct EmbeddedAsset {
  const char* key;
  const unsigned char* data;  // one brotli stream
  std::size_t size;
  std::size_t raw_size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// The SHA-256 of each page script (every ".js" asset under /renderer/) as a
// content-security-policy source expression, "'sha256-<base64>'", computed
// at build time. The embedded pages' script tags carry the same digest as
// their integrity attribute, which is what lets the policy's digest allow
// the script.
struct PageScriptHash {
  const char* key;
  const char* source;
};
extern const PageScriptHash kPageScriptHashes[];
extern const std::size_t kPageScriptHashCount;

// The decompressed bytes of the asset, or nothing for an unknown key or a
// stream that does not decompress to its recorded size.
std::optional<std::string> load_asset(std::string_view key);

// Content type by the key's extension ("text/html; charset=utf-8", …).
std::string asset_content_type(std::string_view key);

}  // namespace vorlek
