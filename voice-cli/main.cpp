// vorlek-voice: listens to the default microphone for the phrase in
// VORLEK_PHRASE and writes one line per event on standard output:
//   LOAD            started, loading the recogniser
//   INFO:<list>     the recognisers found ("en-US=<model>", joined by ", ")
//   OK:<language>   listening
//   ERR:<text>      a fatal problem (Dutch); exits right after (2 or 3)
//   HIT:<0.00>      the phrase was heard, with its confidence
// It runs until it is ended. Standard error gets nothing but real problems.
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string phrase_from_env() {
  const char* v = std::getenv("VORLEK_PHRASE");
  std::string p = v ? v : "";
  std::size_t b = 0, e = p.size();
  while (b < e && std::isspace(static_cast<unsigned char>(p[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(p[e - 1]))) --e;
  p = p.substr(b, e - b);
  for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p;
}

// A rough pronunciation for a word the dictionary lacks ("dat", "vorlek"):
// one phone per letter, enough for the keyphrase search to spot it.
std::string guess_phones(const std::string& word) {
  static const char* table[26] = {"AA", "B", "K", "D", "EH", "F", "G", "HH", "IH", "Y", "K", "L", "M",
                                  "N",  "OW", "P", "K", "R", "S", "T", "UW", "V", "W", "K S", "IY", "Z"};
  std::string out;
  char last = 0;
  for (char c : word) {
    if (c < 'a' || c > 'z' || c == last) continue;  // doubled letters are one sound
    if (!out.empty()) out += ' ';
    out += table[c - 'a'];
    last = c;
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main() {
  say("LOAD");
  const std::string model = VORLEK_SPHINX_MODEL_DIR;
  const std::string dict = model + "/cmudict-en-us.dict";
  if (!exists(model + "/en-us/mdef") || !exists(dict)) {
    say("ERR:Spraakherkenning ontbreekt op dit systeem (pakket pocketsphinx-en-us)");
    return 2;
  }
  const std::string phrase = phrase_from_env();
  say("INFO:en-US=pocketsphinx-en-us");

  err_set_logfp(nullptr);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(), "-dict",
                                 dict.c_str(), "-kws_threshold", "1e-20", "-logfn", "/dev/null", nullptr);
  ps_decoder_t* ps = config ? ps_init(config) : nullptr;
  if (!ps) {
    say("ERR:Geen bruikbare spraakherkenning. Installeer het Engelse spraakmodel (pocketsphinx-en-us) en kies hier "
        "\"clip that\".");
    return 2;
  }
  bool searching = false;
  if (!phrase.empty()) {
    std::istringstream words(phrase);
    std::string w;
    while (words >> w) {
      char* known = ps_lookup_word(ps, w.c_str());
      if (known) {
        ckd_free(known);
      } else if (!guess_phones(w).empty()) {
        ps_add_word(ps, w.c_str(), guess_phones(w).c_str(), TRUE);
      }
    }
    searching = ps_set_keyphrase(ps, "phrase", phrase.c_str()) == 0 && ps_set_search(ps, "phrase") == 0;
  }

  const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = 3200;  // 100 ms: a phrase is reported soon after it ends
  int error = 0;
  pa_simple* mic = pa_simple_new(nullptr, "vorlek-voice", PA_STREAM_RECORD, nullptr, "spraakcommando", &spec,
                                 nullptr, &attr, &error);
  if (!mic) {
    say("ERR:Geen microfoon gevonden");
    return 3;
  }
  say("OK:en-US");

  std::vector<int16_t> buf(1600);
  if (searching) ps_start_utt(ps);
  while (true) {
    if (pa_simple_read(mic, buf.data(), buf.size() * sizeof(int16_t), &error) < 0) {
      std::fprintf(stderr, "microfoon lezen mislukt: %s\n", pa_strerror(error));
      return 3;
    }
    if (!searching) continue;
    ps_process_raw(ps, buf.data(), buf.size(), FALSE, FALSE);
    int32 score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    if (hyp && *hyp) {
      double confidence = logmath_exp(ps_get_logmath(ps), ps_get_prob(ps));
      if (!(confidence > 0) || confidence > 1) confidence = 1.0;
      char line[32];
      std::snprintf(line, sizeof line, "HIT:%.2f", confidence);
      say(line);
      ps_end_utt(ps);
      ps_start_utt(ps);
    }
  }
}
