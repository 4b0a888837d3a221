/*
 * Looks up embedded assets by exact key with a linear scan, decompresses them whole, and maps key
 * extensions to content types.
 */
#include "core/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace vorlek {

std::optional<std::string> load_asset(std::string_view key) {
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& a = kEmbeddedAssets[i];
    if (key != a.key) continue;
    // The buffer is sized to the recorded length, and a stream that fails or decodes shorter
    // returns nothing rather than a partial asset.
    std::string out(a.raw_size, '\0');
    std::size_t out_size = out.size();
    if (BrotliDecoderDecompress(a.size, a.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != a.raw_size) {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::string asset_content_type(std::string_view key) {
  std::string ext;
  // A dot counts only after the last slash, so "/a.b/file" has no extension and gets
  // application/octet-stream, while "/X.PNG" is lowered to png.
  if (auto dot = key.rfind('.'); dot != std::string_view::npos && key.find('/', dot) == std::string_view::npos) {
    ext = std::string(key.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "woff2") return "font/woff2";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

}  // namespace vorlek
