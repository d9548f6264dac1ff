// TagLib behind readTags: the common tag fields for every format TagLib knows, the
// album artist from the property map, and the first embedded picture of MP3
// (ID3v2 APIC), FLAC, MP4 (covr), Ogg (METADATA_BLOCK_PICTURE) and ASF files.
// The reader is chosen by the file's extension, as TagLib's FileRef would.
#include "library/tags.h"

#include <memory>

#include <asffile.h>
#include <attachedpictureframe.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <id3v2tag.h>
#include <mp4file.h>
#include <mpegfile.h>
#include <oggflacfile.h>
#include <opusfile.h>
#include <id3v2framefactory.h>
#include <tag.h>
#include <tfilestream.h>
#include <tpropertymap.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <xiphcomment.h>

#include "library/names.h"
#include "platform/regular.h"

namespace mirvado::library {
namespace {

// to8Bit(true) asks TagLib for UTF-8 rather than Latin-1, so non-ASCII tag text survives into the
// std::string fields.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// Copies the picture bytes verbatim, embedded zero bytes included, since the length comes from
// size() and not from a terminator.
Picture fromBytes(const TagLib::String& mime, const TagLib::ByteVector& data) {
  return Picture{utf8(mime), std::string(data.data(), data.size())};
}

// Used for Ogg files and as a fallback for FLAC; a missing comment or an empty picture list gives
// nullopt, otherwise the first listed picture wins.
std::optional<Picture> fromXiph(TagLib::Ogg::XiphComment* x) {
  if (!x) return std::nullopt;
  auto list = x->pictureList();
  if (list.isEmpty()) return std::nullopt;
  return fromBytes(list.front()->mimeType(), list.front()->data());
}

// The first dynamic_cast that matches decides the result: a file of that type without a picture
// returns nullopt without trying the other branches. WAV and any other type reach the final
// nullopt.
std::optional<Picture> embeddedPicture(TagLib::File* f) {
  if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*>(f)) {
    if (!mp3->hasID3v2Tag()) return std::nullopt;
    auto frames = mp3->ID3v2Tag()->frameListMap()["APIC"];
    for (auto* frame : frames) {
      // Frames under "APIC" that are not AttachedPictureFrame objects are skipped; the first one
      // that is supplies the picture.
      if (auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame))
        return fromBytes(pic->mimeType(), pic->picture());
    }
    return std::nullopt;
  }
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(f)) {
    auto list = flac->pictureList();
    // FLAC picture blocks take precedence; pictures inside the Xiph comment are only consulted
    // when there are none.
    if (!list.isEmpty()) return fromBytes(list.front()->mimeType(), list.front()->data());
    return flac->hasXiphComment() ? fromXiph(flac->xiphComment()) : std::nullopt;
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    if (!mp4->hasMP4Tag() || !mp4->tag()->contains("covr")) return std::nullopt;
    auto covers = mp4->tag()->item("covr").toCoverArtList();
    if (covers.isEmpty()) return std::nullopt;
    const auto& c = covers.front();
    // Any cover format outside these four gets an empty mime string, but its bytes are still
    // returned.
    const char* mime = c.format() == TagLib::MP4::CoverArt::PNG    ? "image/png"
                       : c.format() == TagLib::MP4::CoverArt::BMP  ? "image/bmp"
                       : c.format() == TagLib::MP4::CoverArt::GIF  ? "image/gif"
                       : c.format() == TagLib::MP4::CoverArt::JPEG ? "image/jpeg"
                                                                   : "";
    return Picture{mime, std::string(c.data().data(), c.data().size())};
  }
  // Vorbis, Opus and Ogg FLAC keep pictures in their Xiph comment, so all three share fromXiph.
  if (auto* v = dynamic_cast<TagLib::Ogg::Vorbis::File*>(f)) return fromXiph(v->tag());
  if (auto* o = dynamic_cast<TagLib::Ogg::Opus::File*>(f)) return fromXiph(o->tag());
  if (auto* of = dynamic_cast<TagLib::Ogg::FLAC::File*>(f)) return fromXiph(of->tag());
  if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
    auto* t = asf->tag();
    if (!t || !t->contains("WM/Picture")) return std::nullopt;
    auto attrs = t->attribute("WM/Picture");
    if (attrs.isEmpty()) return std::nullopt;
    auto pic = attrs.front().toPicture();
    // Only the first WM/Picture attribute is examined; if it is invalid, later ones are not tried.
    if (!pic.isValid()) return std::nullopt;
    return fromBytes(pic.mimeType(), pic.picture());
  }
  return std::nullopt;
}

// The reader for an audio extension, as TagLib picks it by file name.
std::unique_ptr<TagLib::File> openByExtension(TagLib::IOStream* s, const std::string& ext) {
  // The last constructor argument false skips reading audio properties, so only tags are parsed;
  // the frame factory serves ID3v2 parsing in MPEG and FLAC.
  auto* frames = TagLib::ID3v2::FrameFactory::instance();
  // ".aac" files are read with the MPEG reader as well.
  if (ext == ".mp3" || ext == ".aac") return std::make_unique<TagLib::MPEG::File>(s, frames, false);
  if (ext == ".flac") return std::make_unique<TagLib::FLAC::File>(s, frames, false);
  if (ext == ".m4a") return std::make_unique<TagLib::MP4::File>(s, false);
  if (ext == ".ogg") return std::make_unique<TagLib::Ogg::Vorbis::File>(s, false);
  if (ext == ".opus") return std::make_unique<TagLib::Ogg::Opus::File>(s, false);
  if (ext == ".wav") return std::make_unique<TagLib::RIFF::WAV::File>(s, false);
  if (ext == ".wma") return std::make_unique<TagLib::ASF::File>(s, false);
  // Unknown extensions give nullptr, which makes readTags return nullopt.
  return nullptr;
}

}  // namespace

std::optional<TrackTags> readTags(const std::string& path) {
  // We open the file ourselves, non-blocking and only when it is a regular file:
  // TagLib's own open would wait forever on a named pipe.
  int fd = platform::openRegularForRead(path);
  // A negative descriptor covers both a failed open and a path that is not a regular file.
  if (fd < 0) return std::nullopt;
  TagLib::FileStream stream(fd, true);  // owns fd from here on
  if (!stream.isOpen()) return std::nullopt;
  // stream is declared before file, so file is destroyed first and never outlives the stream it
  // reads. The extension is lowercased so ".MP3" matches ".mp3".
  std::unique_ptr<TagLib::File> file = openByExtension(&stream, lowerText(extOf(path)));
  if (!file || !file->isValid() || !file->tag()) return std::nullopt;
  TagLib::File* f = file.get();
  const TagLib::Tag* t = f->tag();
  TrackTags r;
  r.title = utf8(t->title());
  r.artist = utf8(t->artist());
  r.album = utf8(t->album());
  r.genre = utf8(t->genre());
  // A year of 0 means the tag has none; addTrack only records years above 0.
  r.year = t->year();
  r.track = t->track();
  auto props = f->properties();
  auto it = props.find("ALBUMARTIST");
  // Only the first ALBUMARTIST value is kept; addTrack prefers it over the artist field.
  if (it != props.end() && !it->second.isEmpty()) r.albumArtist = utf8(it->second.front());
  r.picture = embeddedPicture(f);
  return r;
}

}  // namespace mirvado::library
