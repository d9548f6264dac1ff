// The helper's frame grab and composed poster; see pictures.h.
//
// Both are one pipeline: open the input, pick its video stream, optionally seek,
// decode until the first frame at or after the seek point, run that frame through
// the filter graph, encode the graph's first picture as a JPEG and write it. Each
// step copies what the ffmpeg command line tool does for the same arguments, so
// that the two ways give the same picture:
//   - the stream: the video stream with the largest picture, an attached picture
//     (a cover) counting as smallest, a default stream and one whose packets were
//     seen while the input was opened counting first;
//   - the seek (-ss before -i): seek to the keyframe at or before the time (a
//     little earlier for codecs that reorder frames), then drop the decoded frames
//     that come before it; a seek past the end leaves no frame: a failure;
//   - the graph: the picture turned upright first when the stream says it is
//     rotated, scalers of a plain filter chain told to use bicubic scaling, and
//     the encoder's formats (full-range YUV 4:2:0, 4:2:2, 4:4:4) asked for last;
//   - the encoder: mjpeg at a fixed quality scale of 3.
#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "library/probe_protocol.h"

namespace mirvado::probe {
namespace {

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct GraphCloser {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct InOutCloser {
  void operator()(AVFilterInOut* io) const { avfilter_inout_free(&io); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using FramePtr = std::unique_ptr<AVFrame, FrameCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketCloser>;
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphCloser>;
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutCloser>;

std::string errorText(const char* step, int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return std::string(step) + ": " + buf;
}

bool sizeAllowed(int w, int h) { return w > 0 && h > 0 && w <= kPictureSideMax && h <= kPictureSideMax; }

// What the pipeline makes: the graph text, whether it is a plain filter chain
// (whose scalers are told "flags=bicubic") and the seek, in microseconds.
struct Job {
  std::string input, output;
  const char* graph = nullptr;
  bool chain = false;
  std::optional<int64_t> seekUs;
};

// The video stream ffmpeg would take by default; -1 when there is none.
int pickVideo(const AVFormatContext* fmt) {
  int best = -1;
  int64_t bestScore = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    int64_t score = int64_t{st->codecpar->width} * st->codecpar->height +
                    100000000 * int64_t{(st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) != 0} +
                    5000000 * int64_t{(st->disposition & AV_DISPOSITION_DEFAULT) != 0};
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) score = 1;
    if (score > bestScore) {
      bestScore = score;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// The rotation of a display matrix in whole degrees, 0 to 359.
double rotationOf(const int32_t* matrix) {
  double theta = 0;
  if (matrix) theta = -std::round(av_display_rotation_get(matrix));
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  return theta;
}

// Appends a filter after `*last` (pad 0).
int appendFilter(AVFilterGraph* g, AVFilterContext** last, const char* name, const char* args) {
  AVFilterContext* f = nullptr;
  int err = avfilter_graph_create_filter(&f, avfilter_get_by_name(name), nullptr, args, nullptr, g);
  if (err < 0) return err;
  err = avfilter_link(*last, 0, f, 0);
  if (err < 0) return err;
  *last = f;
  return 0;
}

// The filters that turn the picture upright, after `*last`.
int uprightFilters(AVFilterGraph* g, AVFilterContext** last, const int32_t* m) {
  double theta = rotationOf(m);
  if (std::fabs(theta - 90) < 1.0) return appendFilter(g, last, "transpose", m[3] > 0 ? "cclock_flip" : "clock");
  if (std::fabs(theta - 180) < 1.0) {
    int err = 0;
    if (m[0] < 0) err = appendFilter(g, last, "hflip", nullptr);
    if (err >= 0 && m[4] < 0) err = appendFilter(g, last, "vflip", nullptr);
    return err;
  }
  if (std::fabs(theta - 270) < 1.0) return appendFilter(g, last, "transpose", m[3] < 0 ? "clock_flip" : "cclock");
  if (std::fabs(theta) > 1.0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f*PI/180", theta);
    return appendFilter(g, last, "rotate", buf);
  }
  if (m && m[4] < 0) return appendFilter(g, last, "vflip", nullptr);
  return 0;
}

struct Graph {
  GraphPtr graph;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
};

// The graph for frames like `frame` of stream `st`; the reason when it cannot be made.
std::string makeGraph(const Job& job, const AVFormatContext* fmt, AVStream* st, const AVFrame* frame, Graph& out) {
  out.graph.reset(avfilter_graph_alloc());
  if (!out.graph) return "out of memory";
  AVFilterGraph* g = out.graph.get();
  g->nb_threads = 1;  // one helper per core already
  if (job.chain) {
    g->scale_sws_opts = av_strdup("flags=bicubic");
    if (!g->scale_sws_opts) return "out of memory";
  }
  AVRational tb = st->time_base;
  AVRational sar = frame->sample_aspect_ratio;
  if (!sar.den) sar = AVRational{0, 1};
  AVRational fr = av_guess_frame_rate(const_cast<AVFormatContext*>(fmt), st, nullptr);
  char args[256];
  int n = std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                        frame->width, frame->height, frame->format, tb.num, tb.den, sar.num, sar.den);
  if (fr.num && fr.den)
    std::snprintf(args + n, sizeof args - static_cast<size_t>(n), ":frame_rate=%d/%d", fr.num, fr.den);
  int err = avfilter_graph_create_filter(&out.src, avfilter_get_by_name("buffer"), "in", args, nullptr, g);
  if (err < 0) return errorText("buffer", err);

  AVFilterContext* last = out.src;
  const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
  const int32_t* matrix = sd && sd->size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(sd->data) : nullptr;
  if (!matrix) {
    size_t size = 0;
    const uint8_t* d = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (d && size >= 9 * sizeof(int32_t)) matrix = reinterpret_cast<const int32_t*>(d);
  }
  err = uprightFilters(g, &last, matrix);
  if (err < 0) return errorText("rotation", err);

  AVFilterInOut* ins = nullptr;
  AVFilterInOut* outs = nullptr;
  err = avfilter_graph_parse_ptr(g, job.graph, &ins, &outs, nullptr);
  InOutPtr insOwner(ins), outsOwner(outs);
  if (err < 0) return errorText("graph", err);
  // One open input (the video) and one open output (the picture).
  if (!ins || ins->next || !outs || outs->next) return "graph: not one input and one output";
  err = avfilter_link(last, 0, ins->filter_ctx, static_cast<unsigned>(ins->pad_idx));
  if (err < 0) return errorText("graph input", err);

  AVFilterContext* format = nullptr;
  err = avfilter_graph_create_filter(&format, avfilter_get_by_name("format"), "format_out",
                                     "yuvj420p|yuvj422p|yuvj444p", nullptr, g);
  if (err < 0) return errorText("format", err);
  err = avfilter_link(outs->filter_ctx, static_cast<unsigned>(outs->pad_idx), format, 0);
  if (err < 0) return errorText("graph output", err);
  err = avfilter_graph_create_filter(&out.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g);
  if (err < 0) return errorText("buffersink", err);
  err = avfilter_link(format, 0, out.sink, 0);
  if (err < 0) return errorText("buffersink", err);
  err = avfilter_graph_config(g, nullptr);
  if (err < 0) return errorText("graph", err);
  if (!sizeAllowed(av_buffersink_get_w(out.sink), av_buffersink_get_h(out.sink))) return "picture too large";
  return "";
}

// Encodes `pic` (the graph's output) as a JPEG and writes it to `path`.
std::string writeJpeg(const AVCodecContext* dec, const Graph& graph, AVFrame* pic, const std::string& path) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return "no mjpeg encoder";
  CodecPtr enc(avcodec_alloc_context3(codec));
  if (!enc) return "out of memory";
  AVFilterContext* sink = graph.sink;
  enc->width = av_buffersink_get_w(sink);
  enc->height = av_buffersink_get_h(sink);
  enc->pix_fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(sink));
  enc->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);
  AVRational fr = av_buffersink_get_frame_rate(sink);
  if (!fr.num || !fr.den) fr = AVRational{25, 1};
  enc->time_base = av_inv_q(fr);
  enc->framerate = fr;
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = FF_QP2LAMBDA * 3;
  enc->color_range = pic->color_range;
  enc->color_primaries = pic->color_primaries;
  enc->color_trc = pic->color_trc;
  enc->colorspace = pic->colorspace;
  enc->chroma_sample_location = pic->chroma_location;
  if (enc->pix_fmt == dec->pix_fmt) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(enc->pix_fmt);
    if (desc) enc->bits_per_raw_sample = FFMIN(dec->bits_per_raw_sample, desc->comp[0].depth);
  }
  int err = avcodec_open2(enc.get(), codec, nullptr);
  if (err < 0) return errorText("encoder", err);
  pic->quality = enc->global_quality;
  pic->pict_type = AV_PICTURE_TYPE_NONE;
  err = avcodec_send_frame(enc.get(), pic);
  if (err < 0) return errorText("encode", err);
  err = avcodec_send_frame(enc.get(), nullptr);
  if (err < 0) return errorText("encode", err);
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return "out of memory";
  err = avcodec_receive_packet(enc.get(), pkt.get());
  if (err < 0) return errorText("encode", err);

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot create the output";
  size_t wrote = std::fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f);
  bool ok = wrote == static_cast<size_t>(pkt->size);
  ok = std::fclose(f) == 0 && ok;
  return ok ? "" : "writing the output failed";
}

std::string run(const Job& job) {
  AVFormatContext* raw = nullptr;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  // Local files only: a "video" that is really a playlist must not make the
  // server fetch from the network.
  av_dict_set(&opts, "protocol_whitelist", "file,crypto,data", 0);
  int err = avformat_open_input(&raw, job.input.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (err < 0) return errorText("open", err);
  FormatPtr fmt(raw);
  err = avformat_find_stream_info(fmt.get(), nullptr);
  if (err < 0) return errorText("stream info", err);

  // Added to every timestamp, so that the seek point (or the start) is 0.
  int64_t timestamp = job.seekUs.value_or(0);
  if (fmt->start_time != AV_NOPTS_VALUE) timestamp += fmt->start_time;
  int64_t tsOffset = -timestamp;
  if (job.seekUs) {
    int64_t seekTs = timestamp;
    if (!(fmt->iformat->flags & AVFMT_SEEK_TO_PTS)) {
      // Reordered frames: their decode times lag behind, so seek a bit earlier.
      for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (fmt->streams[i]->codecpar->video_delay) {
          seekTs -= 3 * AV_TIME_BASE / 23;
          break;
        }
    }
    // A failed seek decodes from where the input is (the frames before the time
    // are dropped all the same).
    (void)avformat_seek_file(fmt.get(), -1, INT64_MIN, seekTs, seekTs, 0);
  }

  int index = pickVideo(fmt.get());
  if (index < 0) return "no video stream";
  AVStream* st = fmt->streams[index];
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
  // A picture area beyond any screen's is refused before a decoder allocates it.
  if (!sizeAllowed(st->codecpar->width, st->codecpar->height) &&
      (st->codecpar->width != 0 || st->codecpar->height != 0))
    return "picture too large";

  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return "no decoder";
  CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) return "out of memory";
  err = avcodec_parameters_to_context(dec.get(), st->codecpar);
  if (err < 0) return errorText("decoder", err);
  dec->pkt_timebase = st->time_base;
  dec->framerate = st->avg_frame_rate;  // the decoder may correct it from the stream
  dec->thread_count = 1;
  dec->max_pixels = int64_t{kPictureSideMax} * kPictureSideMax;
  err = avcodec_open2(dec.get(), codec, nullptr);
  if (err < 0) return errorText("decoder", err);

  PacketPtr pkt(av_packet_alloc()), work(av_packet_alloc());
  FramePtr frame(av_frame_alloc()), pic(av_frame_alloc());
  if (!pkt || !work || !frame || !pic) return "out of memory";
  Graph graph;
  const AVRational tb = st->time_base;
  std::optional<std::string> result;  // set when the picture is written or cannot be

  // Hands a decoded frame on: frames before the seek point (or without a time
  // when seeking) are dropped, the first one after it goes through the graph.
  auto deliver = [&](AVFrame* f) {
    if (job.seekUs && (f->pts == AV_NOPTS_VALUE || f->pts < 0)) return;
    if (!sizeAllowed(f->width, f->height)) {
      result = "picture too large";
      return;
    }
    if (!graph.graph) {
      std::string error = makeGraph(job, fmt.get(), st, f, graph);
      if (!error.empty()) {
        result = error;
        return;
      }
    }
    int r = av_buffersrc_add_frame_flags(graph.src, f, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (r < 0) {
      result = errorText("filter", r);
      return;
    }
    r = av_buffersink_get_frame(graph.sink, pic.get());
    if (r >= 0)
      result = writeJpeg(dec.get(), graph, pic.get(), job.output);
    else if (r != AVERROR(EAGAIN))
      result = r == AVERROR_EOF ? "no frame" : errorText("filter", r);
  };

  // The timestamps of the decoded frames follow ffmpeg's bookkeeping: it
  // estimates each packet's decode time from the one before and gives that to
  // the decoder, which decides which frame is the first one past the seek point
  // when a container leaves times out.
  const int64_t none = AV_NOPTS_VALUE;
  bool sawFirst = false;
  int64_t dts = none, nextDts = none, pts = none, nextPts = none, lastTs = none;
  std::vector<int64_t> dtsBuffer;  // decode times handed in while draining
  const bool discont = (fmt->iformat->flags & AVFMT_TS_DISCONT) != 0;

  auto decodeOne = [&](AVPacket* p, bool eof, bool& got, int64_t& durationPts) -> int {
    got = false;
    if (!eof && p && p->size == 0) return 0;
    int64_t d = dts != none ? av_rescale_q(dts, AV_TIME_BASE_Q, tb) : none;
    if (p) p->dts = d;
    if (eof) dtsBuffer.push_back(d);
    if (p) {
      int r = avcodec_send_packet(dec.get(), p);
      if (r < 0 && r != AVERROR_EOF) return r;
    }
    int r = avcodec_receive_frame(dec.get(), frame.get());
    if (r < 0) return r == AVERROR(EAGAIN) ? 0 : r;
    got = true;
    int64_t best = frame->best_effort_timestamp;
    durationPts = frame->pkt_duration;
    if (eof && best == none && !dtsBuffer.empty()) {
      best = dtsBuffer.front();
      dtsBuffer.erase(dtsBuffer.begin());
    }
    if (best != none) {
      frame->pts = best;
      nextPts = pts = av_rescale_q(best, tb, AV_TIME_BASE_Q);
    }
    if (st->sample_aspect_ratio.num) frame->sample_aspect_ratio = st->sample_aspect_ratio;
    deliver(frame.get());
    av_frame_unref(frame.get());
    return 0;
  };

  // One packet (none at the end of the input); false once the decoder is drained.
  auto process = [&](const AVPacket* in) -> bool {
    if (!sawFirst) {
      dts = st->avg_frame_rate.num
                ? static_cast<int64_t>(-dec->has_b_frames * AV_TIME_BASE / av_q2d(st->avg_frame_rate))
                : 0;
      pts = 0;
      sawFirst = true;
    }
    if (nextDts == none) nextDts = dts;
    if (nextPts == none) nextPts = pts;
    av_packet_unref(work.get());
    if (in && av_packet_ref(work.get(), in) < 0) {
      result = "out of memory";
      return false;
    }
    if (in && in->dts != none) nextDts = dts = av_rescale_q(in->dts, tb, AV_TIME_BASE_Q);
    bool repeating = false;
    for (;;) {
      int64_t durationDts = 0, durationPts = 0;
      bool got = false;
      pts = nextPts;
      dts = nextDts;
      int ret = decodeOne(repeating ? nullptr : work.get(), in == nullptr, got, durationPts);
      if (!repeating || !in || got) {
        if (in && in->duration) {
          durationDts = av_rescale_q(in->duration, tb, AV_TIME_BASE_Q);
        } else if (dec->framerate.num != 0 && dec->framerate.den != 0) {
          const AVCodecParserContext* parser = av_stream_get_parser(st);
          int ticks = parser ? parser->repeat_pict + 1 : dec->ticks_per_frame;
          durationDts = (int64_t{AV_TIME_BASE} * dec->framerate.den * ticks) / dec->framerate.num /
                        dec->ticks_per_frame;
        }
        if (dts != none && durationDts)
          nextDts += durationDts;
        else
          nextDts = none;
      }
      if (got) nextPts += durationPts > 0 ? av_rescale_q(durationPts, tb, AV_TIME_BASE_Q) : durationDts;
      av_packet_unref(work.get());
      if (result || ret == AVERROR_EOF) return false;
      // A packet the decoder rejects is skipped, as ffmpeg skips it.
      if (ret < 0 || !got || !in) return true;
      repeating = true;
    }
  };

  while (!result) {
    err = av_read_frame(fmt.get(), pkt.get());
    if (err < 0) {
      // The end (or an unreadable rest): the decoder gives what it holds, one
      // frame at a time.
      while (!result && process(nullptr)) {
      }
      break;
    }
    if (pkt->stream_index != index) {
      av_packet_unref(pkt.get());
      continue;
    }
    const int64_t offset = av_rescale_q(tsOffset, AV_TIME_BASE_Q, tb);
    if (pkt->dts != none) pkt->dts += offset;
    if (pkt->pts != none) pkt->pts += offset;
    // Containers whose clock may jump (MPEG streams): a jump moves the offset.
    int64_t pktDts = av_rescale_q_rnd(pkt->dts, tb, AV_TIME_BASE_Q,
                                      static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    auto shift = [&](int64_t delta) {
      tsOffset -= delta;
      pkt->dts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
      if (pkt->pts != none) pkt->pts -= av_rescale_q(delta, AV_TIME_BASE_Q, tb);
    };
    constexpr int64_t kJump = 10LL * AV_TIME_BASE, kError = 3600LL * 30 * AV_TIME_BASE;
    if (pktDts != none && nextDts == none && discont && lastTs != none) {
      int64_t delta = pktDts - lastTs;
      if (delta < -kJump || delta > kJump) shift(delta);
    }
    pktDts = av_rescale_q_rnd(pkt->dts, tb, AV_TIME_BASE_Q,
                              static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    if (pktDts != none && nextDts != none) {
      int64_t delta = pktDts - nextDts;
      if (discont) {
        if (delta < -kJump || delta > kJump || pktDts + AV_TIME_BASE / 10 < std::max(pts, dts)) shift(delta);
      } else {
        if (delta < -kError || delta > kError) pkt->dts = none;
        if (pkt->pts != none) {
          int64_t d2 = av_rescale_q(pkt->pts, tb, AV_TIME_BASE_Q) - nextDts;
          if (d2 < -kError || d2 > kError) pkt->pts = none;
        }
      }
    }
    if (pkt->dts != none) lastTs = av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
    (void)process(pkt.get());
    av_packet_unref(pkt.get());
  }
  if (result) return *result;
  // The input has ended: a graph that holds a frame back gives it now.
  if (graph.graph && av_buffersrc_add_frame_flags(graph.src, nullptr, 0) >= 0 &&
      av_buffersink_get_frame(graph.sink, pic.get()) >= 0)
    return writeJpeg(dec.get(), graph, pic.get(), job.output);
  return "no frame";
}

}  // namespace

std::string grabFrame(const std::string& video, const std::string& seek, const std::string& output) {
  Job job;
  job.input = video;
  job.output = output;
  job.graph = library::kGrabFilter;
  job.chain = true;
  // The request's seek is 1 to 12 digits (checked by the protocol): whole
  // seconds, far below the largest time in microseconds.
  int64_t s = 0;
  for (char c : seek) {
    if (c < '0' || c > '9') return "bad seek";
    s = s * 10 + (c - '0');
    if (s > 1000000000000) return "bad seek";
  }
  job.seekUs = s * AV_TIME_BASE;
  return run(job);
}

std::string composePoster(const std::string& image, const std::string& output) {
  Job job;
  job.input = image;
  job.output = output;
  job.graph = library::kPosterGraph;
  return run(job);
}

}  // namespace mirvado::probe
