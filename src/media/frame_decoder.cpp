/*
 * Decodes single video frames with FFmpeg's libraries and turns them into one JPEG through a
 * caller-given filter graph. FrameDecoder::open builds one Input per file, each holding an opened
 * format context and a decoder for the file's first video stream; these stay open across calls.
 * jpeg_at asks each Input's frame_at for its frame at the wanted time. It then parses the graph
 * text, attaches a buffer source to every [N:v:0] input and a buffersink to the named output, and
 * pushes each frame followed by end of stream. Finally it encodes the sink's first picture with
 * the MJPEG encoder. Library failures come back as Err texts built by fail.
 */
#include "media/frame_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

namespace vorlek {
namespace fs = std::filesystem;

namespace {

// The library's text for an error code, which fail puts after the step name.
std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Builds the error as "what: library text", where `what` is a step name or a file path.
Err fail(std::string_view what, int code) { return Err{fmt::format("{}: {}", what, av_text(code))}; }

// Deleters so each libav object is released through its own free function when its unique_ptr goes
// out of scope, including on every early return below.
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct GraphFree {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct InOutFree {
  void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Decoding a run of frames up to the wanted one is the whole cost of a
// frame; a few threads share it. Not all cores: the editor may run beside
// a game.
int decoder_threads() {
  // hardware_concurrency may return 0; n / 2 is then 0 and the clamp raises it to 1. For example,
  // 12 cores give 6, clamped to 4, and 3 cores give 1.
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n / 2, 1u, 4u));
}

}  // namespace

// One opened file: its format context, its decoder and the index of the video stream that is
// decoded. A partly built Input left by a failed open is released through the same destructor.
struct FrameDecoder::Input {
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  int stream = -1;
  ~Input() {
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
  }

  // The first frame at or after `seconds` from the file's start; null when
  // the stream ends before it.
  Result<FramePtr> frame_at(double seconds) {
    AVStream* st = format->streams[stream];
    // The wanted time counts from the file's start_time, so that offset (in AV_TIME_BASE
    // microseconds) is added before rescaling to the stream's time base. For example, 2.5 s with
    // start_time 1,400,000 gives 3,900,000 µs, which is 351000 in a 1/90000 time base.
    const std::int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    const std::int64_t want_us = static_cast<std::int64_t>(std::llround(seconds * 1e6)) + start;
    const std::int64_t want = av_rescale_q(want_us, AV_TIME_BASE_Q, st->time_base);
    // To the nearest key frame at or before the wanted time.
    int r = avformat_seek_file(format, stream, INT64_MIN, want, want, 0);
    if (r < 0) return fail("zoeken", r);
    // Frames held from before the seek would otherwise come out or serve as references at the new
    // position, so the decoder is flushed after every seek.
    avcodec_flush_buffers(decoder);
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!pkt || !frame) return Err{std::string("geen geheugen")};
    // Set once the file is at its end and a null packet has been sent; from then on the loop only
    // collects the frames the decoder still holds.
    bool draining = false;
    for (;;) {
      if (!draining) {
        r = av_read_frame(format, pkt.get());
        if (r == AVERROR_EOF) {
          draining = true;
          r = avcodec_send_packet(decoder, nullptr);
        } else if (r < 0) {
          return fail("lezen", r);
        } else if (pkt->stream_index != stream) {
          av_packet_unref(pkt.get());
          continue;
        } else {
          r = avcodec_send_packet(decoder, pkt.get());
          av_packet_unref(pkt.get());
        }
        // EAGAIN and EOF from sending are not failures here; the receive loop below deals with the
        // decoder's state.
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) return fail("decoderen", r);
      }
      // Frames before the wanted time are decoded only to reach it and are dropped. The first
      // frame whose timestamp (best effort, else pts) is at or after `want` is returned, and so is
      // a frame that has no timestamp at all.
      while ((r = avcodec_receive_frame(decoder, frame.get())) == 0) {
        std::int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame->pts;
        if (ts == AV_NOPTS_VALUE || ts >= want) return frame;
        av_frame_unref(frame.get());
      }
      // EOF means the decoder is fully drained, so the stream ended before the wanted time and the
      // result is a null frame. EAGAIN outside draining means more packets are needed.
      if (r == AVERROR_EOF) return FramePtr();
      if (r != AVERROR(EAGAIN)) return fail("decoderen", r);
      // Ends the drain if the decoder answers EAGAIN after the null packet, instead of looping.
      if (draining) return FramePtr();
    }
  }
};

Result<std::unique_ptr<FrameDecoder>> FrameDecoder::open(const std::vector<fs::path>& inputs) {
  // The libraries' own messages would go to our standard error line by
  // line; what fails comes back as a value.
  static std::once_flag quiet;
  // The log level is global to the libraries, so it is set once per process rather than on every
  // open.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  // The constructor is private, so make_unique cannot reach it here.
  std::unique_ptr<FrameDecoder> out(new FrameDecoder());
  for (const fs::path& path : inputs) {
    auto in = std::make_unique<Input>();
    int r = avformat_open_input(&in->format, path.c_str(), nullptr, nullptr);
    // A failure on any file ends the whole open; the FrameDecoder built so far and its Inputs are
    // freed by their unique_ptrs.
    if (r < 0) return fail(path.string(), r);
    r = avformat_find_stream_info(in->format, nullptr);
    if (r < 0) return fail(path.string(), r);
    const AVCodec* codec = nullptr;
    in->stream = av_find_best_stream(in->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    // [N:v:0] is the first video stream, not the "best" one.
    for (unsigned i = 0; i < in->format->nb_streams; ++i) {
      if (in->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        in->stream = static_cast<int>(i);
        codec = avcodec_find_decoder(in->format->streams[i]->codecpar->codec_id);
        break;
      }
    }
    // A file without a video stream leaves the index negative, and a stream with no known decoder
    // leaves codec null; either one fails the open.
    if (in->stream < 0 || !codec) return Err{path.string() + ": geen beeld"};
    // Asks the demuxer to skip every other stream, so audio and subtitle packets do not burden
    // frame_at's reads.
    for (unsigned i = 0; i < in->format->nb_streams; ++i) {
      if (static_cast<int>(i) != in->stream) in->format->streams[i]->discard = AVDISCARD_ALL;
    }
    in->decoder = avcodec_alloc_context3(codec);
    if (!in->decoder) return Err{std::string("geen geheugen")};
    r = avcodec_parameters_to_context(in->decoder, in->format->streams[in->stream]->codecpar);
    if (r < 0) return fail(path.string(), r);
    // pkt_timebase lets the decoder give best_effort_timestamp in the stream's time base, the same
    // base in which frame_at compares against `want`.
    in->decoder->pkt_timebase = in->format->streams[in->stream]->time_base;
    in->decoder->thread_count = decoder_threads();
    r = avcodec_open2(in->decoder, codec, nullptr);
    if (r < 0) return fail(path.string(), r);
    out->inputs_.push_back(std::move(in));
  }
  return out;
}

FrameDecoder::~FrameDecoder() = default;

Result<std::string> FrameDecoder::jpeg_at(double seconds, const std::string& graph_text, const std::string& label,
                                          int quality) {
  std::vector<FramePtr> frames;
  // Every input is sought to the same `seconds`, and one failing input fails the picture. An input
  // past its end gives a null frame, which is still kept at index n.
  for (auto& in : inputs_) {
    auto f = in->frame_at(seconds);
    if (!f) return Err{f.error()};
    frames.push_back(std::move(*f));
  }

  std::unique_ptr<AVFilterGraph, GraphFree> graph(avfilter_graph_alloc());
  if (!graph) return Err{std::string("geen geheugen")};
  // One filter thread is enough, since the graph handles a single frame per input.
  graph->nb_threads = 1;
  AVFilterInOut* open_in = nullptr;
  AVFilterInOut* open_out = nullptr;
  int r = avfilter_graph_parse2(graph.get(), graph_text.c_str(), &open_in, &open_out);
  // Wrapped at once so the open input and output lists are freed on every path, including a parse
  // failure.
  std::unique_ptr<AVFilterInOut, InOutFree> ins(open_in), outs(open_out);
  if (r < 0) return fail("filtergraaf", r);

  // Each [N:v:0] of the graph gets a source that hands it input N's frame.
  std::vector<std::pair<AVFilterContext*, std::size_t>> sources;
  // Each open input label must be digits followed by ":v:0", with a number below the input count.
  // For example, "1:v:0" with two inputs gives n = 1, while "a:v:0", "0:a:0" and, with two inputs,
  // "2:v:0" are refused.
  for (AVFilterInOut* io = ins.get(); io; io = io->next) {
    std::size_t n = 0;
    const std::string name = io->name ? io->name : "";
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ":v:0") != 0 ||
        name.find_first_not_of("0123456789") != name.size() - 4 || (n = std::stoul(name)) >= inputs_.size()) {
      return Err{"filtergraaf: onbekende ingang [" + name + "]"};
    }
    const AVCodecContext* dec = inputs_[n]->decoder;
    const AVFrame* f = frames[n].get();
    const AVRational tb = inputs_[n]->format->streams[inputs_[n]->stream]->time_base;
    // An input with no frame is still described from its decoder's size, format and aspect, so the
    // graph can be configured; that source then receives only end of stream. A zero aspect
    // denominator becomes 1.
    const AVRational sar = f ? f->sample_aspect_ratio : dec->sample_aspect_ratio;
    const std::string args = fmt::format("video_size={}x{}:pix_fmt={}:time_base={}/{}:pixel_aspect={}/{}",
                                         f ? f->width : dec->width, f ? f->height : dec->height,
                                         f ? f->format : static_cast<int>(dec->pix_fmt), tb.num, tb.den, sar.num,
                                         sar.den > 0 ? sar.den : 1);
    AVFilterContext* src = nullptr;
    // Source names in0, in1 and so on follow the order of the open labels, so a label used twice
    // still gets two distinct filters.
    r = avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), fmt::format("in{}", sources.size()).c_str(),
                                     args.c_str(), nullptr, graph.get());
    if (r < 0) return fail("filtergraaf", r);
    r = avfilter_link(src, 0, io->filter_ctx, io->pad_idx);
    if (r < 0) return fail("filtergraaf", r);
    sources.emplace_back(src, n);
  }
  // Brackets are stripped, so "[out]" and "out" both name the output out; "[]" is kept as it is,
  // because its size is only 2.
  const std::string want = label.size() > 2 && label.front() == '[' && label.back() == ']'
                               ? label.substr(1, label.size() - 2)
                               : label;
  AVFilterContext* sink = nullptr;
  // Every open output must carry the wanted label, and only one may exist, so a graph with two
  // open outputs fails at the second.
  for (AVFilterInOut* io = outs.get(); io; io = io->next) {
    if (!io->name || want != io->name) return Err{"filtergraaf: onbekende uitgang [" + std::string(io->name ? io->name : "") + "]"};
    if (sink) return Err{"filtergraaf: dubbele uitgang [" + want + "]"};
    // Allocated without initialising so pix_fmts can be set before init.
    sink = avfilter_graph_alloc_filter(graph.get(), avfilter_get_by_name("buffersink"), "out");
    if (!sink) return Err{std::string("geen geheugen")};
    // The pixel format FFmpeg picks for a JPEG from a video frame.
    const enum AVPixelFormat jpeg_formats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NONE};
    r = av_opt_set_int_list(sink, "pix_fmts", jpeg_formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    if (r >= 0) r = avfilter_init_str(sink, nullptr);
    if (r >= 0) r = avfilter_link(io->filter_ctx, io->pad_idx, sink, 0);
    if (r < 0) return fail("filtergraaf", r);
  }
  if (!sink) return Err{"filtergraaf: geen uitgang [" + want + "]"};
  r = avfilter_graph_config(graph.get(), nullptr);
  if (r < 0) return fail("filtergraaf", r);

  // Times count from the wanted moment, as after FFmpeg's -ss.
  for (const auto& [src, n] : sources) {
    // Each frame is cloned so the decoded frame stays intact for another source that reads the
    // same input. The clone gets pts 0, so the graph sees the wanted moment as time 0. The null
    // frame that follows closes the source, letting the graph flush without waiting for more
    // input.
    if (frames[n]) {
      FramePtr copy(av_frame_clone(frames[n].get()));
      if (!copy) return Err{std::string("geen geheugen")};
      copy->pts = 0;
      r = av_buffersrc_add_frame(src, copy.get());
      if (r < 0) return fail("filtergraaf", r);
    }
    r = av_buffersrc_add_frame(src, nullptr);
    if (r < 0) return fail("filtergraaf", r);
  }
  FramePtr picture(av_frame_alloc());
  if (!picture) return Err{std::string("geen geheugen")};
  // Only the first frame the sink gives is used; if the graph yields none once every source is
  // closed, the picture fails.
  r = av_buffersink_get_frame(sink, picture.get());
  if (r < 0) return fail("geen beeld", r);

  const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!mjpeg) return Err{std::string("geen JPEG-encoder")};
  std::unique_ptr<AVCodecContext, CodecFree> enc(avcodec_alloc_context3(mjpeg));
  if (!enc) return Err{std::string("geen geheugen")};
  enc->width = picture->width;
  enc->height = picture->height;
  enc->pix_fmt = static_cast<AVPixelFormat>(picture->format);
  enc->sample_aspect_ratio = picture->sample_aspect_ratio;
  enc->color_range = picture->color_range;
  // Opening the encoder needs a time base; the single frame is sent at pts 0.
  enc->time_base = AVRational{1, 25};
  enc->thread_count = 1;
  // Fixed-quantiser mode, as FFmpeg's -q:v: the lambda is quality times FF_QP2LAMBDA. The frame
  // carries the same value in its quality field below.
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = FF_QP2LAMBDA * quality;
  r = avcodec_open2(enc.get(), mjpeg, nullptr);
  if (r < 0) return fail("JPEG", r);
  picture->quality = enc->global_quality;
  picture->pict_type = AV_PICTURE_TYPE_NONE;
  picture->pts = 0;
  r = avcodec_send_frame(enc.get(), picture.get());
  // The null frame flushes the encoder, so its one packet is ready for the single receive.
  if (r >= 0) r = avcodec_send_frame(enc.get(), nullptr);
  if (r < 0) return fail("JPEG", r);
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  if (!pkt) return Err{std::string("geen geheugen")};
  r = avcodec_receive_packet(enc.get(), pkt.get());
  if (r < 0) return fail("JPEG", r);
  return std::string(reinterpret_cast<const char*>(pkt->data), static_cast<std::size_t>(pkt->size));
}

}  // namespace vorlek
