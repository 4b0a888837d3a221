// Build-time generator: compresses every page asset with brotli and writes a
// C++ source holding them as byte arrays, keyed by their path inside ui/
// ("/renderer/index.html"). The files of ui/renderer/app/ are not embedded one
// by one: those named in its ORDER file are joined, in that order, into
// "/renderer/app.js" (each after a "// ---- name" line, as the page tests do).
//
// Every page script gets its SHA-256 as a content-security-policy source
// expression ('sha256-<base64>'), written beside the assets for the policy the
// program serves with its pages. The engine lets a listed digest allow an
// outside script only when the script element carries the same digest as its
// integrity attribute, so the embedded pages get those attributes here. A page
// with an inline script, or a script that is not one of the assets, stops
// the build: the policy would refuse it.
//
// usage: embed_assets <ui folder> <output.cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

static std::string compress(const std::string& raw) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
  size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size, out.data())) {
    std::fprintf(stderr, "embed_assets: brotli failed\n");
    std::exit(1);
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out_size);
}

[[noreturn]] static void fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  std::exit(1);
}

// "'sha256-<standard base64 of the digest>'"
static std::string sha256_source(const std::string& raw) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (!EVP_Digest(raw.data(), raw.size(), digest, &digest_size, EVP_sha256(), nullptr)) fail("sha256 failed");
  std::string b64(4 * ((digest_size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(digest_size));
  b64.resize(static_cast<size_t>(n));
  return "'sha256-" + b64 + "'";
}

static std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of attribute `name` inside one start tag (quoted with " or '),
// or nothing when the tag has none.
static std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
  const std::string low = lower_ascii(tag);
  for (size_t at = low.find(name); at != std::string::npos; at = low.find(name, at + 1)) {
    if (at == 0 || !std::isspace(static_cast<unsigned char>(low[at - 1]))) continue;
    size_t i = at + name.size();
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    if (i >= low.size() || low[i] != '=') continue;
    ++i;
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) ++i;
    if (i >= low.size() || (low[i] != '"' && low[i] != '\'')) fail("unquoted attribute in " + tag);
    const size_t end = low.find(low[i], i + 1);
    if (end == std::string::npos) fail("unterminated attribute in " + tag);
    return tag.substr(i + 1, end - i - 1);
  }
  return std::nullopt;
}

// The page's script tags with the integrity attribute of the script they load.
static std::string add_integrity(const std::string& page_key, const std::string& html,
                                 const std::map<std::string, std::string>& script_sources) {
  const std::string folder = page_key.substr(0, page_key.rfind('/') + 1);
  const std::string low = lower_ascii(html);
  std::string out;
  size_t from = 0;
  for (size_t at = low.find("<script", 0); at != std::string::npos; at = low.find("<script", at + 1)) {
    const size_t close = html.find('>', at);
    if (close == std::string::npos) fail(page_key + ": unterminated script tag");
    const std::string tag = html.substr(at, close + 1 - at);
    const std::optional<std::string> src = attribute(tag, "src");
    if (!src) fail(page_key + ": inline script (the content security policy allows none): " + tag);
    if (attribute(tag, "integrity")) fail(page_key + ": script tag already has an integrity attribute: " + tag);
    const std::string key = src->rfind('/', 0) == 0 ? *src : folder + *src;
    const auto found = script_sources.find(key);
    if (found == script_sources.end()) fail(page_key + ": script " + *src + " is not one of the page scripts");
    // 'sha256-…' without its quotes is the integrity form.
    const std::string digest = found->second.substr(1, found->second.size() - 2);
    const size_t insert = tag.back() == '>' && tag[tag.size() - 2] == '/' ? close - 1 : close;
    out += html.substr(from, insert - from) + " integrity=\"" + digest + "\"";
    from = insert;
  }
  return out + html.substr(from);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <ui folder> <output.cpp>\n");
    return 1;
  }
  const fs::path root = argv[1];
  std::map<std::string, std::string> assets;  // key -> raw bytes
  std::vector<fs::path> app_parts;
  const fs::path app_dir = root / "renderer" / "app";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.' || name.back() == '~') continue;
    const fs::path rel = fs::relative(e.path(), root);
    if (fs::relative(e.path(), app_dir).native().rfind("..", 0) != 0) {
      app_parts.push_back(e.path());
      continue;
    }
    assets["/" + rel.generic_string()] = read_all(e.path());
  }
  if (!app_parts.empty()) {
    std::vector<std::string> order;
    std::istringstream list(read_all(app_dir / "ORDER"));
    for (std::string line; std::getline(list, line);) {
      line.erase(0, line.find_first_not_of(" \t\r"));
      line.erase(line.find_last_not_of(" \t\r") + 1);
      if (!line.empty()) order.push_back(line);
    }
    std::string joined;
    for (size_t i = 0; i < order.size(); ++i) {
      const fs::path part = app_dir / order[i];
      if (order[i].find('/') != std::string::npos || !fs::is_regular_file(part)) {
        std::fprintf(stderr, "embed_assets: ORDER names a missing file: %s\n", order[i].c_str());
        return 1;
      }
      if (i > 0) joined += "\n";
      joined += "// ---- " + order[i] + "\n" + read_all(part);
    }
    assets["/renderer/app.js"] = joined;
  }

  // The pages' own scripts, then the pages that load them.
  std::map<std::string, std::string> script_sources;  // key -> 'sha256-…'
  for (const auto& [key, raw] : assets) {
    if (key.rfind("/renderer/", 0) == 0 && key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0) {
      script_sources[key] = sha256_source(raw);
    }
  }
  for (auto& [key, raw] : assets) {
    if (key.size() > 5 && key.compare(key.size() - 5, 5, ".html") == 0) raw = add_integrity(key, raw, script_sources);
  }

  std::ostringstream src;
  src << "// Generated by embed_assets from ui/. Do not edit.\n"
         "#include \"core/assets.h\"\n\n"
         "namespace vorlek {\nnamespace {\n";
  std::vector<std::string> packed_all;
  int n = 0;
  for (const auto& [key, raw] : assets) {
    packed_all.push_back(compress(raw));
    const std::string& packed = packed_all.back();
    src << "const unsigned char a" << n << "[] = {";
    for (size_t i = 0; i < packed.size(); ++i) {
      if (i % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
    }
    src << "0};\n";
    ++n;
  }
  src << "}  // namespace\n\nconst EmbeddedAsset kEmbeddedAssets[] = {\n";
  n = 0;
  for (const auto& [key, raw] : assets) {
    if (key.find_first_of("\"\\") != std::string::npos) {
      std::fprintf(stderr, "embed_assets: bad file name %s\n", key.c_str());
      return 1;
    }
    const std::string& packed = packed_all[n];
    src << "  {\"" << key << "\", a" << n << ", " << packed.size() << "u, " << raw.size() << "u},\n";
    ++n;
  }
  src << "};\nconst std::size_t kEmbeddedAssetCount = " << assets.size() << ";\n\n";
  src << "const PageScriptHash kPageScriptHashes[] = {\n";
  for (const auto& [key, source] : script_sources) src << "  {\"" << key << "\", \"" << source << "\"},\n";
  src << "};\nconst std::size_t kPageScriptHashCount = " << script_sources.size() << ";\n\n}  // namespace vorlek\n";

  const std::string text = src.str();
  const fs::path out = argv[2];
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o << text;
  return o.good() ? 0 : 1;
}
