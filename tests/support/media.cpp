// Generated test media and file helpers for the library scanner tests.
#include "support/media.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <tpropertymap.h>
#include <xiphcomment.h>

#include "platform/process.h"

namespace mirvado::test {
namespace fs = std::filesystem;
namespace {

// Prepends no-stdin, overwrite (-y) and errors-only logging to the caller's arguments. Any failed
// run, including one cut off by the 120 s limit, throws with the runner's error message.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-nostdin", "-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  platform::RunOptions o;
  o.limit = std::chrono::seconds(120);
  auto r = platform::runProgram("ffmpeg", all, o);
  if (!r) throw std::runtime_error("ffmpeg failed: " + r.error().message);
}

// Writes every file into one new temporary folder. All inputs come from lavfi generators, so no
// source media is needed. Each step throws on failure, so a returned Media always has every file
// present.
Media generate() {
  std::string dir = makeTempDir("mirvado-media");
  Media m;
  m.video = dir + "/video.mkv";
  m.coverVideo = dir + "/cover-video.mkv";
  m.mp3 = dir + "/tone.mp3";
  m.flac = dir + "/tone.flac";
  m.wav = dir + "/tone.wav";
  m.jpg = dir + "/picture.jpg";
  m.png = dir + "/picture.png";
  // -shortest ends the file when the shorter of the two 4 s generated streams ends.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-shortest", m.video});
  // One frame of a solid colour; ffmpeg picks the image format from the output extension.
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1", m.jpg});
  ffmpeg({"-f", "lavfi", "-i", "color=c=blue:size=64x64", "-frames:v", "1", m.png});
  // Maps two video inputs in order: stream 0 is the one-frame green source encoded as mjpeg, and
  // stream 1 is testsrc encoded as mpeg4.
  ffmpeg({"-f", "lavfi", "-i", "color=c=green:size=160x120:rate=1:duration=1", "-f", "lavfi", "-i",
          "testsrc=size=160x120:rate=10:duration=2", "-map", "0:v", "-map", "1:v", "-c:v:0", "mjpeg",
          "-c:v:1", "mpeg4", m.coverVideo});
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame", m.mp3});
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "flac", m.flac});
  // No codec is given, so ffmpeg uses the default for a .wav output.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", m.wav});
  return m;
}

}  // namespace

// A function-local static is initialised once, on first call, even with concurrent callers. If
// generate() throws, the exception propagates and the next call tries again.
const Media& media() {
  static const Media m = generate();
  return m;
}

std::string makeTempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is passed.
  // The returned string is the created folder's path.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void copyFile(const std::string& from, const std::string& to) {
  // Parent folders are created first. An existing target is overwritten rather than causing an
  // error.
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // Binary mode writes the bytes unchanged, and trunc drops any previous content.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads back as an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void setMtime(const std::string& path, int64_t unixSeconds) {
  // Treats the value as seconds since the Unix epoch on the system clock, then converts it to
  // file_clock with from_sys before setting the modification time.
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

void tagFile(const std::string& path, const Tags& t) {
  // Sets the common fields through the generic Tag interface. Album artist has no setter there, so
  // it goes through the file's property map under ALBUMARTIST. This happens only when non-empty,
  // so an empty value never adds the key.
  auto apply = [&](TagLib::Tag* tag, TagLib::File& f) {
    tag->setTitle(TagLib::String(t.title, TagLib::String::UTF8));
    tag->setArtist(TagLib::String(t.artist, TagLib::String::UTF8));
    tag->setAlbum(TagLib::String(t.album, TagLib::String::UTF8));
    tag->setGenre(TagLib::String(t.genre, TagLib::String::UTF8));
    tag->setYear(t.year);
    tag->setTrack(t.track);
    if (!t.albumArtist.empty()) {
      auto props = f.properties();
      props.replace("ALBUMARTIST", TagLib::StringList(TagLib::String(t.albumArtist, TagLib::String::UTF8)));
      f.setProperties(props);
    }
  };
  // The format is chosen by extension alone. Anything else, including the generated .wav, throws.
  if (path.ends_with(".mp3")) {
    TagLib::MPEG::File f(path.c_str());
    // Passing true creates an ID3v2 tag when the file has none.
    auto* tag = f.ID3v2Tag(true);
    apply(tag, f);
    if (t.picture) {
      // addFrame hands ownership of the frame to the tag, so it is not deleted here.
      auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
      frame->setMimeType(t.picture->first);
      frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
      frame->setPicture(TagLib::ByteVector(t.picture->second.data(),
                                           static_cast<unsigned>(t.picture->second.size())));
      tag->addFrame(frame);
    }
    // Saves only the ID3v2 tag type.
    if (!f.save(TagLib::MPEG::File::ID3v2)) throw std::runtime_error("tagging failed: " + path);
  } else if (path.ends_with(".flac")) {
    TagLib::FLAC::File f(path.c_str());
    // FLAC tags go into the Xiph comment block, created when missing.
    apply(f.xiphComment(true), f);
    if (t.picture) {
      auto* pic = new TagLib::FLAC::Picture;
      pic->setMimeType(t.picture->first);
      pic->setType(TagLib::FLAC::Picture::FrontCover);
      pic->setData(TagLib::ByteVector(t.picture->second.data(), static_cast<unsigned>(t.picture->second.size())));
      // addPicture takes ownership of the picture, as addFrame does for MP3.
      f.addPicture(pic);
    }
    if (!f.save()) throw std::runtime_error("tagging failed: " + path);
  } else {
    throw std::runtime_error("cannot tag " + path);
  }
}

// The script's loop appends a tab after each argument, so the args "-i" and "a b" log the line
// "-i\ta b\t". It then runs `before` and execs `real` with the original arguments, replacing the
// shell, so the tool's exit status is the real one.
std::string recordingTool(const std::string& dir, const std::string& name, const std::string& real,
                          const std::string& logFile, const std::string& before) {
  std::string path = dir + "/" + name;
  std::ofstream f(path);
  f << "#!/bin/sh\n"
    << "line=\"\"\nfor a in \"$@\"; do line=\"$line$a\t\"; done\n"
    << "printf '%s\\n' \"$line\" >> '" << logFile << "'\n"
    << before << "\n"
    << "exec '" << real << "' \"$@\"\n";
  f.close();
  // 0755 makes the script executable by everyone and writable only by its owner.
  fs::permissions(path, fs::perms(0755));
  return path;
}

// Splits each line only at tabs and drops any text after the last tab. Because every logged
// argument ends with a tab, "-i\ta b\t" becomes {"-i", "a b"}, and a run with no arguments becomes
// an empty list.
std::vector<std::vector<std::string>> recordedRuns(const std::string& logFile) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream f(logFile);
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\t') {
        args.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

// ffprobe prints the first video stream's size as "WIDTHxHEIGHT", e.g. "64x64". A failed run gives
// {0, 0}, and a field sscanf cannot parse stays 0.
std::pair<int, int> imageSize(const std::string& path) {
  auto r = platform::runProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=width,height", "-of", "csv=p=0:s=x", path});
  if (!r) return {0, 0};
  int w = 0, h = 0;
  std::sscanf(r->c_str(), "%dx%d", &w, &h);
  return {w, h};
}

}  // namespace mirvado::test
