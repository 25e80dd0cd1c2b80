// Writes the seed corpora of the fuzz targets, one folder per target under
// the given directory, from the project's own fixture builders: MPEG files
// built byte by byte, short encoded tones, configuration text, registry files
// written through the platform's registry and registration scripts.
//   fuzz_make_seeds OUT_DIR
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <atl/registrar.h>
#include <win/comutil.h>
#include <win/registry.h>

#include "support/MpegBuilder.h"
#include "support/ToneEncoder.h"

namespace {

using kvo::test::Bytes;
using kvo::test::ChannelMode;
using kvo::test::FrameSpec;
using kvo::test::MpegFileBuilder;
using kvo::test::MpegVersion;

// Set once by main before any seed function runs. Write reads it for each seed, so nothing may be
// written before that assignment.
std::filesystem::path g_out;

// Puts one seed at OUT_DIR/target/name, making the folder on first use. The same target and name
// written twice leaves the later bytes, because the file is truncated, so names must be unique
// within a target. Any failure ends the process with status 1.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    // Seeds stay small: the engine mutates them, size buys nothing.
    if (bytes.size() > 8192) {
        std::fprintf(stderr, "seed %s/%s is %zu bytes\n", target.c_str(), name.c_str(), bytes.size());
        std::exit(1);
    }
    const std::filesystem::path dir = g_out / target;
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One test covers the open as well: a stream that failed to open stays in the failed state,
    // and write then does nothing.
    if (!out) {
        std::fprintf(stderr, "cannot write %s/%s\n", target.c_str(), name.c_str());
        std::exit(1);
    }
}

// The bytes go in without a terminator. A literal passed here is measured up to its first NUL, so
// a seed with an embedded NUL has to be built another way.
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fields not named here, such as crc and padding, keep the defaults of FrameSpec. A seed that
// needs them copies a spec and sets them itself.
FrameSpec Spec(MpegVersion version, int layer, int kbps, int rate, ChannelMode mode = ChannelMode::JointStereo) {
    FrameSpec s;
    s.version = version;
    s.layer = layer;
    s.bitrateKbps = kbps;
    s.sampleRate = rate;
    s.mode = mode;
    return s;
}

// Low bit rates keep the frames, and so the seeds, small. An MPEG-1 Layer III frame takes 144 *
// bit rate / sample rate bytes, here 144 * 32000 / 44100 = 104 without padding. FrameWalks depends
// on that number for its start offset.
const FrameSpec kMpeg1L3 = Spec(MpegVersion::Mpeg1, 3, 32, 44100);
const FrameSpec kMpeg1L3At48 = Spec(MpegVersion::Mpeg1, 3, 32, 48000);
const FrameSpec kMpeg2L3 = Spec(MpegVersion::Mpeg2, 3, 16, 22050);
const FrameSpec kMpeg25L3 = Spec(MpegVersion::Mpeg25, 3, 8, 8000, ChannelMode::Mono);
const FrameSpec kMpeg1L2 = Spec(MpegVersion::Mpeg1, 2, 32, 48000, ChannelMode::Stereo);
const FrameSpec kMpeg1L1 = Spec(MpegVersion::Mpeg1, 1, 32, 32000, ChannelMode::DualChannel);

// Six frames that differ only in bit rate, so their lengths vary: 104, 208, 130, 156, 104 and 182
// bytes without padding. The first must stay at 32 kbps, because the vbr_from_second_frame seed
// starts its walk at byte 104.
Bytes Vbr() {
    MpegFileBuilder b;
    for (int kbps : {32, 64, 40, 48, 32, 56}) {
        FrameSpec s = kMpeg1L3;
        s.bitrateKbps = kbps;
        b.Frames(s);
    }
    return b.Build();
}

// A short tone as the encoder writes it: real audio frames, few of them.
Bytes Tone(int rate, int channels, int kbps, int ms) {
    // The size is roughly kbps * ms / 8 bytes, plus what the encoder adds at the ends: 8 kbps for
    // 300 ms is about 300 bytes. Longer or richer tones have to be weighed against the 8192-byte
    // limit in Write.
    kvo::test::ToneSpec tone;
    tone.sampleRate = rate;
    tone.channels = channels;
    tone.durationMs = ms;
    kvo::test::Mp3Encoding encoding;
    encoding.bitrateKbps = kbps;
    encoding.infoFrame = false;
    return kvo::test::EncodeMp3(tone, encoding);
}

// --- the parser: whole files

void Mp3Files() {
    // Seeds of this target are the bare file, with no parameter bytes in front. The string must
    // stay the folder name that the target's corpus is read from.
    const std::string t = "mp3_file_info";
    Write(t, "mpeg1_l3_cbr", kvo::test::CbrStream(kMpeg1L3, 4));
    Write(t, "mpeg1_l3_vbr", Vbr());
    Write(t, "mpeg2_l3", kvo::test::CbrStream(kMpeg2L3, 4));
    Write(t, "mpeg25_l3_mono", kvo::test::CbrStream(kMpeg25L3, 4));
    Write(t, "mpeg1_l2", kvo::test::CbrStream(kMpeg1L2, 4));
    Write(t, "mpeg1_l1", kvo::test::CbrStream(kMpeg1L1, 6));
    FrameSpec crc = kMpeg1L3;
    crc.crc = true;
    crc.padding = true;
    crc.mode = ChannelMode::Mono;
    Write(t, "crc_padding_mono", kvo::test::CbrStream(crc, 4));
    Write(t, "id3v2_and_id3v1", MpegFileBuilder().Id3v2(64).Frames(kMpeg1L3, 3).Id3v1().Build());
    // ID3v2 sizes carry seven bits a byte, so four bytes of 0x7F give the largest one, 2^28 - 1 =
    // 268435455 bytes, far more than the three frames that follow.
    Write(t, "id3v2_size_beyond_file", MpegFileBuilder().Id3v2Header({0x7F, 0x7F, 0x7F, 0x7F}).Frames(kMpeg1L3, 3).Build());
    Write(t, "junk_before_frames", MpegFileBuilder().Junk(200).Frames(kMpeg1L3, 3).Build());
    Write(t, "noise_between_frames", MpegFileBuilder().Frames(kMpeg1L3).Noise(300).Frames(kMpeg1L3, 2).Build());
    // FF FB has the sync bits of an MPEG-1 Layer III header, but the F in the third byte is bit
    // rate index 15, which the standard forbids. A search on the sync bits alone would stop here,
    // ahead of the true frames.
    Write(t, "false_sync_before_frames",
          MpegFileBuilder().RawFrame({0xFF, 0xFB, 0xF0, 0x00}, 8).Frames(kMpeg1L3, 3).Build());
    MpegFileBuilder lame;
    // One 128 kbps frame comes first, then 32 kbps frames are added until the file holds at least
    // 4200 bytes. The overshoot is less than one frame, which leaves it well under the limit in
    // Write.
    lame.LameFrame(Spec(MpegVersion::Mpeg1, 3, 128, 44100));
    while (lame.size() < 4200) lame.Frames(kMpeg1L3);
    Write(t, "lame_text", lame.Build());
    Write(t, "riff_rmp3", kvo::test::WrapRmp3(kvo::test::CbrStream(kMpeg1L3, 3)));
    Write(t, "wave_mpeg", kvo::test::WrapWave(kvo::test::CbrStream(kMpeg1L3, 3)));
    kvo::test::WaveFormat pcm;
    pcm.formatTag = 0x0001;
    Write(t, "wave_pcm", kvo::test::WrapWave(Bytes(64, 0), pcm));
    // PCM named the second way: tag 0xFFFE is WAVE_FORMAT_EXTENSIBLE, where the real format stands
    // in the sub-format, and 1 there is PCM as well. The previous seed says it directly in the
    // tag.
    kvo::test::WaveFormat extensible;
    extensible.formatTag = 0xFFFE;
    extensible.subFormat = 1;
    Write(t, "wave_extensible_pcm", kvo::test::WrapWave(Bytes(64, 0), extensible));
    kvo::test::WaveFormat junkFirst;
    junkFirst.leadingJunkBytes = 30;
    Write(t, "wave_junk_chunk_first", kvo::test::WrapWave(kvo::test::CbrStream(kMpeg1L3, 3), junkFirst));
    // The data chunk holds sound MPEG frames, but the RIFF form is not WAVE, so the form type
    // alone sets this seed apart from the ones above.
    Write(t, "riff_other_form", kvo::test::Riff("AVI ", kvo::test::Chunk("data", kvo::test::CbrStream(kMpeg1L3, 2))));
    Write(t, "tone_8k_mono", Tone(8000, 1, 8, 300));
    Write(t, "tone_44k_stereo", Tone(44100, 2, 32, 100));
    // Four bytes: the ID3 mark and one more, where a complete tag header takes ten.
    Write(t, "too_short", Text("ID3\x03"));
}

// --- the frame walk: 16 parameter bytes, then the file

Bytes WalkParams(bool stopAtFrameStart, uint16_t blocks, uint32_t start, int64_t target) {
    // Layout, low byte first: flag at 0, blocks at 1 to 2, start at 3 to 6, target at 7 to 14, and
    // a zero at 15 that fills the 16 bytes. A start of 104 becomes 68 00 00 00. The target is made
    // unsigned before shifting, so -5 becomes FB followed by seven FF bytes. Order and widths must
    // match what the target reads.
    Bytes p;
    p.push_back(stopAtFrameStart ? 1 : 0);
    p.push_back(static_cast<uint8_t>(blocks));
    p.push_back(static_cast<uint8_t>(blocks >> 8));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(start >> (8 * i)));
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(static_cast<uint64_t>(target) >> (8 * i)));
    p.push_back(0);
    return p;
}

void FrameWalks() {
    const std::string t = "frame_walk";
    const Bytes cbr = kvo::test::CbrStream(kMpeg1L3, 8);
    Write(t, "cbr_to_third_frame_start", Concat({WalkParams(true, 32, 0, 1152 * 2 + 1), cbr}));
    Write(t, "cbr_to_third_frame_end", Concat({WalkParams(false, 32, 0, 1152 * 2 + 1), cbr}));
    Write(t, "cbr_target_beyond_end", Concat({WalkParams(true, 64, 0, 1152 * 100), cbr}));
    Write(t, "cbr_buffer_smaller_than_frame", Concat({WalkParams(true, 0, 0, 1152 * 3), cbr}));
    Write(t, "cbr_zero_target", Concat({WalkParams(true, 24, 0, 0), cbr}));
    // 104 is the length of the first frame that Vbr builds, so the walk begins exactly on the
    // second one.
    Write(t, "vbr_from_second_frame", Concat({WalkParams(false, 40, 104, 1152 * 3), Vbr()}));
    Write(t, "junk_then_frames", Concat({WalkParams(true, 23, 0, 1152), MpegFileBuilder().Junk(300).Frames(kMpeg1L3, 4).Build()}));
    Write(t, "mono_mpeg25", Concat({WalkParams(false, 30, 0, 576 * 3), kvo::test::CbrStream(kMpeg25L3, 6)}));
    Write(t, "mpeg2_l3_noise", Concat({WalkParams(true, 64, 0, 576 * 4),
                                       MpegFileBuilder().Frames(kMpeg2L3, 2).Noise(200).Frames(kMpeg2L3, 3).Build()}));
    Write(t, "layer1_and_layer2", Concat({WalkParams(false, 64, 0, 384 * 4 + 1152),
                                          MpegFileBuilder().Frames(kMpeg1L1, 4).Frames(kMpeg1L2, 2).Build()}));
    Write(t, "tone_8k_mono", Concat({WalkParams(true, 48, 0, 4000), Tone(8000, 1, 8, 300)}));
    Write(t, "huge_negative_target", Concat({WalkParams(false, 23, 0, -5), cbr}));
}

// --- media types: a mode byte, then the text

Bytes Utf16(std::u16string_view s) {
    // The leading 0 is the even mode byte that selects UTF-16. Each unit follows low byte first,
    // without a terminator: U+00E9 becomes E9 00. Scripts uses this helper too, so both targets
    // must keep the same meaning for the byte.
    Bytes b{0};
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// The leading 1 is the odd mode byte: one byte a character, copied as it stands.
Bytes Narrow(std::string_view s) {
    Bytes b{1};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

void MediaTypes() {
    const std::string t = "media_type";
    Write(t, "l16_44100_utf16", Utf16(u"audio/L16;rate=44100;channels=2"));
    Write(t, "l16_48000_utf16", Utf16(u"audio/L16;rate=48000;channels=2"));
    Write(t, "l16_44100", Narrow("audio/L16;rate=44100;channels=2"));
    Write(t, "l16_48000_reordered_case", Narrow("AUDIO/l16;channels=2;rate=48000"));
    Write(t, "l24", Narrow("audio/L24;rate=48000;channels=2"));
    Write(t, "l16_defaults", Narrow("audio/L16"));
    Write(t, "l16_spaces_signs", Narrow("audio/L16; rate=+44100;channels= 02"));
    // 4294967296044100 is 2^32 * 1000000 + 44100. Arithmetic that wraps at 32 bits would turn it
    // into the ordinary rate 44100.
    Write(t, "l16_huge_rate", Narrow("audio/L16;rate=4294967296044100;channels=2"));
    Write(t, "l16_repeated_first_wins", Narrow("audio/L16;rate=48000;rate=8000;channels=2;channels=1"));
    Write(t, "l16_empty_parameters", Narrow("audio/L16;;rate=;=2;channels==2;"));
    Write(t, "mpeg", Narrow("audio/mpeg"));
    Write(t, "path_mp3", Narrow("C:\\Music\\song.MP3"));
    // Covers both lengths a character can have in UTF-16: U+00E9 is one unit, while U+1F3B5 is the
    // surrogate pair D83C DFB5.
    Write(t, "non_ascii_utf16", Utf16(u"audio/L16;rate=44100;channels=2;title=\u00E9\U0001F3B5"));
}

// --- logging configurations

void LogConfigurations() {
    const std::string t = "log_config";
    Write(t, "filter_default", Text("<?xml version=\"1.0\"?>\n<LOGSYS>\n  <FILTERLIST>\n"
                                    "    <FILTER subject=\"Default\" minLevel=\"0\" maxLevel=\"4\"/>\n"
                                    "  </FILTERLIST>\n</LOGSYS>\n"));
    // The later filters repeat a subject with other bounds, then give numbers with a leading
    // space, a sign and more than 32 bits, and an element of another name sits among them.
    Write(t, "file_factory_and_filters",
          Text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIG>\n"
               "  <FACTORY name=\"IOutputLogSystemFactory\" class=\"opLogSys::File::COutputLogSystemFactory\""
               " autoflush=\"true\" location=\".\\log\"/>\n"
               "  <FILTERLIST>\n    <FILTER subject=\"Default\" minLevel=\"0\" maxLevel=\"4\"/>\n"
               "    <FILTER subject=\"Default\" minLevel=\"2\" maxLevel=\"3\"/>\n"
               "    <FILTER subject=\"Default\" minLevel=\"0\" maxLevel=\"9\"/>\n"
               "    <FILTER subject=\"Other\" minLevel=\" -3\" maxLevel=\"+99999999999\"/>\n"
               "    <NOTAFILTER subject=\"x\"/>\n  </FILTERLIST>\n</CONFIG>\n"));
    Write(t, "ods_factory_second_wins",
          Text("<R><FACTORY name=\"IOutputLogSystemFactory\" class=\"opLogSys::Null::COutputLogSystemFactory\"/>"
               "<FACTORY name=\"IOutputLogSystemFactory\" class=\"opLogSys::Ods::COutputLogSystemFactory\"/>"
               "<!-- comment --><FILTER subject=\"Outside\" minLevel=\"1\"/></R>"));
    Write(t, "doctype_without_entities",
          Text("<!DOCTYPE R [<!ELEMENT R ANY>]>\n<R><FILTERLIST><FILTER subject=\"&amp;&#x41;\" maxLevel=\"2\"/>"
               "<![CDATA[<FILTER/>]]></FILTERLIST></R>"));
    Write(t, "doctype_with_entity", Text("<!DOCTYPE R [<!ENTITY e \"Default\">]>\n<R><FILTERLIST><FILTER subject=\"&e;\"/>"
                                         "</FILTERLIST></R>"));
    // The expansion is bounded: c is eight b, each b is eight a, and a is three letters, so the
    // subject becomes 8 * 8 * 3 = 192 characters.
    Write(t, "entities_within_bound",
          Text("<!DOCTYPE R [<!ENTITY a \"lol\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"
               "<R><FILTERLIST><FILTER subject=\"&c;\" minLevel=\"0\" maxLevel=\"4\"/></FILTERLIST></R>"));
    // Holds both kinds of external entity: a general one, referenced in the content, and a
    // parameter one, referenced inside the DTD itself.
    Write(t, "external_entity", Text("<!DOCTYPE R [<!ENTITY x SYSTEM \"file:///etc/hostname\"><!ENTITY % p SYSTEM \"x.dtd\"> %p;]>\n"
                                     "<R><FILTERLIST>&x;<FILTER subject=\"Default\"/></FILTERLIST></R>"));
    Write(t, "duplicate_attribute", Text("<R><FILTERLIST><FILTER subject=\"Default\" subject=\"Other\"/></FILTERLIST></R>"));
    // The literal is split after \xE9 because a hex escape takes every hex digit that follows, and
    // the f and a of the next letters would be drawn into it. Byte 0x80 is a printable character
    // in windows-1252 but a control code in Latin-1, so the two encodings give different text.
    Write(t, "windows_1252", Text("<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n"
                                  "<R><FILTERLIST><FILTER subject=\"D\xE9" "faut\x80\" minLevel=\"1\" maxLevel=\"4\"/></FILTERLIST></R>"));
    // As many closing tags as opening ones, so the document is well formed and depth is its one
    // peculiarity.
    std::string deep = "<R>";
    for (int i = 0; i < 40; ++i) deep += "<FILTERLIST>";
    for (int i = 0; i < 40; ++i) deep += "</FILTERLIST>";
    Write(t, "nested_40_deep", Text(deep + "</R>"));
    Write(t, "two_roots", Text("<A><FILTERLIST/></A><B/>"));
    Write(t, "not_well_formed", Text("<R><FILTERLIST><FILTER subject='Default'></R>"));
    // Built by hand and not with Utf16, whose mode byte would stand before the byte order mark.
    // This target takes the bare file, which must begin with FF FE.
    const std::u16string wide = u"\uFEFF<R><FILTERLIST><FILTER subject=\"D\u00E9faut\" minLevel=\"1\" maxLevel=\"4\"/></FILTERLIST></R>";
    Bytes utf16;
    for (char16_t c : wide) {
        utf16.push_back(static_cast<uint8_t>(c));
        utf16.push_back(static_cast<uint8_t>(c >> 8));
    }
    Write(t, "utf16_with_bom", utf16);
}

// --- registry files, written by the platform's registry itself

std::filesystem::path g_scratch;

// Points the registry at an absent file, so the next keys go into an empty tree. Call it before
// the first registry call of each seed, or the keys land in the previous seed's file. setenv
// copies the string, so the local path may go out of scope.
std::filesystem::path UseRegistry(const std::string& name) {
    const std::filesystem::path path = g_scratch / name;
    std::filesystem::remove(path);
    setenv("KVO_REGISTRY", path.c_str(), 1);
    return path;
}

// A file that cannot be opened gives an empty result, not an error.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// REG_SZ data is counted in bytes with its terminator: "Both" is (4 + 1) * 2 = 10. The copy into a
// string supplies that terminator, which a string_view doesn't promise. A null name sets the key's
// default value.
void SetValue(HKEY key, const char16_t* name, std::u16string_view text) {
    const std::u16string s(text);
    if (RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                       static_cast<DWORD>((s.size() + 1) * sizeof(char16_t))) != ERROR_SUCCESS) {
        std::fprintf(stderr, "registry write failed\n");
        std::exit(1);
    }
}

// The path may name several levels divided by backslashes, and missing ones are created on the
// way. The caller owns the handle and must close it.
HKEY CreateKey(HKEY parent, const char16_t* path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        std::fprintf(stderr, "registry key creation failed\n");
        std::exit(1);
    }
    return key;
}

// mode 0: the file as it is; mode 1 and 3: the body, the trailer left to the
// harness (3 also writes and undoes).
void WriteRegistrySeeds(const std::string& name, const Bytes& file) {
    const std::string t = "registry_file";
    Write(t, name, Concat({Bytes{0}, file}));
    const std::string text(file.begin(), file.end());
    // The search runs from the end, since the trailer is the last line. Adding 1 keeps the line
    // break in the body, so its last record stays complete. Were there no trailer, npos + 1 would
    // wrap to 0 and the body would be empty.
    const size_t trailer = text.rfind("\nEND\t");
    const Bytes body(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(trailer + 1));
    Write(t, name + "_body", Concat({Bytes{1}, body}));
    Write(t, name + "_body_write", Concat({Bytes{3}, body}));
}

void RegistryFiles() {
    // UseRegistry leaves no file behind, so a key is created and deleted again to have the
    // registry write one whose tree is empty.
    UseRegistry("empty.reg");
    HKEY probe = CreateKey(HKEY_CLASSES_ROOT, u"gone");
    RegCloseKey(probe);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, u"gone");
    const Bytes empty = ReadFile(g_scratch / "empty.reg");
    WriteRegistrySeeds("empty_tree", empty);

    const auto server = UseRegistry("server.reg");
    HKEY clsid = CreateKey(HKEY_CLASSES_ROOT, u"CLSID\\{E82A3A7D-1D16-4699-A5EA-658B6A90305F}");
    SetValue(clsid, nullptr, u"Mp3Converter Class");
    SetValue(clsid, u"AppID", u"{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}");
    HKEY inproc = CreateKey(clsid, u"InprocServer32");
    SetValue(inproc, nullptr, u"/opt/kvo/KvoMp3Transcoder.so");
    SetValue(inproc, u"ThreadingModel", u"Both");
    RegCloseKey(inproc);
    RegCloseKey(clsid);
    HKEY progId = CreateKey(HKEY_CLASSES_ROOT, u"KvoMp3Transcoder.Mp3Converter");
    SetValue(progId, u"CurVer", u"KvoMp3Transcoder.Mp3Converter.1");
    RegCloseKey(progId);
    const Bytes registered = ReadFile(server);
    WriteRegistrySeeds("server_registered", registered);

    // Names and data that need escapes: tabs, line breaks, '%', non-ASCII.
    const auto odd = UseRegistry("odd.reg");
    // Three levels: one with a tab, one with a non-ASCII letter and a literal "%25", and one
    // wholly non-ASCII. The "%25" looks like an escape already, so it comes back unchanged only if
    // its percent sign is itself escaped on writing.
    HKEY key = CreateKey(HKEY_CLASSES_ROOT, u"Tab\tKey\\Caf\u00E9 %25\\\u6587\u5B57");
    SetValue(key, u"line\nbreak", u"100%\r\n\U0001F3B5");
    SetValue(key, u"", u"");
    RegCloseKey(key);
    SetValue(HKEY_CLASSES_ROOT, u"RootValue", u"at the root");
    WriteRegistrySeeds("escaped_names", ReadFile(odd));

    // Damage: a cut file and a changed byte under the checksum.
    const std::string t = "registry_file";
    // Mode 0 matters for both damaged files: they are read with the trailer they have. Under mode
    // 1 the harness would append a fresh checksum and the damage would no longer show in it.
    Write(t, "damaged_cut", Concat({Bytes{0}, Bytes(registered.begin(), registered.begin() + static_cast<std::ptrdiff_t>(registered.size() / 2))}));
    Bytes flipped = registered;
    // Flips a single bit among the records and leaves the length and trailer alone. A CRC-32
    // changes with any single-bit error, so the stored one can't match.
    flipped[flipped.size() / 3] ^= 0x20;
    Write(t, "damaged_flipped_byte", Concat({Bytes{0}, flipped}));
    // Mode 1 gives this body and the next a correct count and checksum, so the records themselves
    // are what gets judged. The next one repeats a key and a value name in another letter case: A
    // and a, x and X.
    Write(t, "body_bad_depth", Concat({Bytes{1}, Text("KVO-REGISTRY\t1\t3\nK\t2\t1\tA\nK\t1\t2\tB\n")}));
    Write(t, "body_duplicate_names", Concat({Bytes{1}, Text("KVO-REGISTRY\t1\t3\nK\t1\t1\tA\nK\t1\t2\ta\nV\tx\t1\nV\tX\t2\n")}));
}

// --- registration scripts: a mode byte (1: one byte a character), then the text

void Scripts() {
    // MODULE, APPID and CLSID are the replacements the target's harness registers, so scripts may
    // use these between percent signs. NOSUCH below is deliberately not one of them.
    const std::string t = "registrar_script";
    Write(t, "appid", Narrow("HKCR\n{\n\tNoRemove AppID\n\t{\n\t\t'%APPID%' = s 'KvoMp3Transcoder'\n"
                             "\t\t'KvoMp3Transcoder.DLL'\n\t\t{\n\t\t\tval AppID = s '%APPID%'\n\t\t}\n\t}\n}\n"));
    Write(t, "class", Narrow("HKCR\n{\n\tKvoMp3Transcoder.Mp3Converter.1 = s 'Mp3Converter Class'\n\t{\n"
                             "\t\tCLSID = s '%CLSID%'\n\t}\n\tNoRemove CLSID\n\t{\n"
                             "\t\tForceRemove %CLSID% = s 'Mp3Converter Class'\n\t\t{\n"
                             "\t\t\tInprocServer32 = s '%MODULE%'\n\t\t\t{\n\t\t\t\tval ThreadingModel = s 'Both'\n"
                             "\t\t\t}\n\t\t\tval AppID = s '%APPID%'\n\t\t}\n\t}\n}\n"));
    // Inside quotes, a doubled quote stands for one quote and a doubled percent sign for one
    // percent sign, so the value is named It's and holds 100%.
    Write(t, "class_utf16", Utf16(u"HKEY_CLASSES_ROOT { ForceRemove {64EB2FA3-C2E6-4382-9004-96227DE58FE1} = s 'Info' "
                                  u"{ ProgID = s 'Kvo.Info.1' 'Caf\u00E9' { val 'It''s' = s '100%%' } } }"));
    Write(t, "plain_keys_nested", Narrow("HKCR { A { B { C = s 'c' } val v = s 'x' } A { D } }"));
    Write(t, "force_remove_inside_no_remove", Narrow("HKCR { NoRemove N { ForceRemove F { G { H } } P } }"));
    Write(t, "two_roots", Narrow("HKCR { X = s 'one' } HKEY_CLASSES_ROOT { Y { val z = s '%MODULE%' } }"));
    Write(t, "unknown_replacement", Narrow("HKCR { K = s '%NOSUCH%' }"));
    // There are three quotes: the first two pair up around "K = s ", and the third opens a string
    // that runs to the end of the script.
    Write(t, "unterminated_quote", Narrow("HKCR { 'K = s 'x' }"));
    Write(t, "backslash_in_name", Narrow("HKCR { 'A\\B' }"));
    Write(t, "value_at_root", Narrow("HKCR { val v = s 'x' }"));
    // Braces balance, 66 opened and 66 closed, so only the depth of nesting is unusual.
    std::string deep = "HKCR ";
    for (int i = 0; i < 66; ++i) deep += "{ k ";
    for (int i = 0; i < 66; ++i) deep += "} ";
    Write(t, "nested_too_deep", Narrow(deep));
    // 300 characters, beyond the 255 that Windows allows in a key name.
    Write(t, "long_name", Narrow("HKCR { " + std::string(300, 'n') + " }"));
}

// --- PCM sessions: flags, SeekTime in ms (2 bytes), then the file

Bytes SessionParams(uint8_t flags, uint16_t seekMs = 0) {
    // The seek time goes low byte first: 5000 is 0x1388 and becomes 88 13. Being 16 bits wide, it
    // reaches 65535 ms at most.
    return Bytes{flags, static_cast<uint8_t>(seekMs), static_cast<uint8_t>(seekMs >> 8)};
}

void PcmSessions() {
    const std::string t = "pcm_session";
    Write(t, "tone_8k_mono_to_44100", Concat({SessionParams(0x00), Tone(8000, 1, 8, 400)}));
    Write(t, "tone_44k_stereo_to_48000", Concat({SessionParams(0x01), Tone(44100, 2, 32, 150)}));
    Write(t, "tone_22k_seek_small_reads", Concat({SessionParams(0x22, 100), Tone(22050, 1, 16, 300)}));
    Write(t, "tone_16k_started_twice", Concat({SessionParams(0x41), Tone(16000, 2, 16, 300)}));
    Write(t, "byte_built_frames_with_tags",
          Concat({SessionParams(0x00), MpegFileBuilder().Id3v2(32).Frames(kMpeg1L3, 6).Id3v1().Build()}));
    // Eight frames of 576 samples at 22050 Hz last about 209 ms, so a seek to 5000 ms lies far
    // past the end.
    Write(t, "byte_built_mpeg2_seek_beyond_end", Concat({SessionParams(0x03, 5000), kvo::test::CbrStream(kMpeg2L3, 8)}));
    Write(t, "byte_built_layer2", Concat({SessionParams(0x01), kvo::test::CbrStream(kMpeg1L2, 6)}));
    Write(t, "frame_then_noise", Concat({SessionParams(0x00), MpegFileBuilder().Frames(kMpeg1L3, 2).Noise(600).Build()}));
    Write(t, "no_frame_in_front", Concat({SessionParams(0x04 << 0), MpegFileBuilder().Junk(100).Frames(kMpeg25L3, 4).Build()}));
    // The sample rate goes from 44100 to 48000 to 22050, and the last step also halves the frame
    // from 1152 to 576 samples.
    Write(t, "rate_change_mid_stream",
          Concat({SessionParams(0x00), MpegFileBuilder().Frames(kMpeg1L3, 4).Frames(kMpeg1L3At48, 4).Frames(kMpeg2L3, 4).Build()}));
}

// --- request headers: the representation size (4 bytes), then the text

Bytes Header(uint32_t size, std::string_view text) {
    // Low byte first, whatever the host's byte order: 10000 is 0x2710 and becomes 10 27 00 00.
    Bytes b{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 24)};
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

void RequestHeaders() {
    const std::string t = "http_headers";
    Write(t, "range_first_last", Header(10000, "bytes=0-499"));
    Write(t, "range_open_end", Header(10000, "bytes=9500-"));
    Write(t, "range_suffix", Header(10000, "bytes=-500"));
    Write(t, "range_suffix_longer_than_file", Header(100, "bytes=-500"));
    Write(t, "range_set_spaces_case", Header(10000, " BYTES = 0-0 , -1,, 20-30\t"));
    Write(t, "range_beyond_end", Header(100, "bytes=100-200"));
    Write(t, "range_last_before_first", Header(100, "bytes=50-10"));
    Write(t, "range_other_unit", Header(100, "items=0-1"));
    // The first number fits a signed 64-bit integer; the second is beyond that but still fits an
    // unsigned one.
    Write(t, "range_huge_numbers", Header(0xFFFFFFFF, "bytes=999999999999999999-9999999999999999999"));
    Write(t, "range_empty_file", Header(0, "bytes=0-"));
    // 65 one-byte ranges, 0-0 to 64-64, each inside the 1000 bytes, so the number of ranges is
    // what stands out. The list also ends in a comma.
    std::string many = "bytes=";
    for (int i = 0; i < 65; ++i) many += std::to_string(i) + "-" + std::to_string(i) + ",";
    Write(t, "range_too_many", Header(1000, many));
    Write(t, "npt_open", Header(0, "npt=0-"));
    Write(t, "npt_seconds", Header(0, "npt=12.5-30"));
    Write(t, "npt_clock", Header(0, "NPT=1:02:03.456-1:02:04"));
    // Four decimals, finer than a millisecond: rounding up would carry through seconds and minutes
    // to a full hour, while cutting off would not.
    Write(t, "npt_long_fraction", Header(0, "npt=00:59:59.9999-"));
    Write(t, "npt_end_before_start", Header(0, "npt=10-5"));
    Write(t, "npt_minutes_60", Header(0, "npt=0:60:00-"));
    // 2147483.648 seconds is 2147483648 ms, or 2^31, one more than a signed 32-bit integer holds.
    Write(t, "npt_beyond_32_bits", Header(0, "npt=2147483.648-"));
    Write(t, "transfer_streaming", Header(0, "Streaming"));
    Write(t, "transfer_interactive", Header(0, " interactive\t"));
    Write(t, "head_local", Header(0, "GET /index.json HTTP/1.1\r\nHost: localhost:8200\r\nRange: bytes=0-1\r\n"));
    Write(t, "head_rebound", Header(0, "GET / HTTP/1.1\r\nHost: rebound.example\r\n"));
    // The request target is a whole URL whose host differs from the Host field, so the two sources
    // of the name disagree.
    Write(t, "head_absolute", Header(0, "GET http://127.0.0.1:8200/media/0123456789abcdef/lpcm?x HTTP/1.1\r\nHost: x\r\n"));
    Write(t, "head_ipv6_no_host", Header(0, "HEAD / HTTP/1.0\r\nX: [::1]:80\r\n"));
    std::string fields = "GET / HTTP/1.1\r\nHost: media-box\r\n";
    for (int i = 0; i < 9; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    Write(t, "head_many_fields", Header(0, fields));
}

}  // namespace

// --- the music library's search and sort criteria

void SearchCriteria() {
    // No mode byte here: the harness tries each text both as search and as sort criteria, which is
    // why the sort seed shares the folder.
    const std::string t = "search_criteria";
    auto text = [&](const char* name, std::string_view criteria) { Write(t, name, Text(criteria)); };
    text("all", "*");
    text("class_derived", "upnp:class derivedfrom \"object.item.audioItem\"");
    text("title_contains_and_artist", "upnp:class derivedfrom \"object.item.audioItem\" and (dc:title contains \"love\" or upnp:artist = \"X\")");
    // After C++ unescaping, the value holds a quoted word and a backslash, each escaped by a
    // backslash as the criteria text requires.
    text("escaped_quotes", "dc:title = \"say \\\"hi\\\" \\\\ bye\"");
    text("exists_and_numbers", "@refID exists false and upnp:originalTrackNumber >= \"3\" and dc:date < \"2001-01-01\"");
    text("nested", "((upnp:album = \"A\" or upnp:album = \"B\") and upnp:genre startsWith \"Ja\") or dc:title doesNotContain \"x\"");
    text("sort", "+dc:title,-upnp:artist,upnp:album,upnp:originalTrackNumber,dc:date");
    text("malformed", "dc:title contains \"x\" and");
}

// Returns 2 for wrong usage and 1 if the scratch directory can't be made. A failure inside a seed
// function exits with 1 from there, so later seeds are not written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    // An empty TMPDIR counts as unset; otherwise the scratch directory would be made at the root
    // of the file system.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvo-seeds-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real directory name only after the call. RegistryFiles depends on g_scratch being
    // set from it.
    if (!mkdtemp(pattern.data())) return 1;
    g_scratch = pattern;

    Mp3Files();
    FrameWalks();
    MediaTypes();
    LogConfigurations();
    RegistryFiles();
    Scripts();
    PcmSessions();
    RequestHeaders();
    SearchCriteria();

    // Comes last because the registry files live here. KVO_REGISTRY still names one of them, so no
    // registry call may follow.
    std::filesystem::remove_all(g_scratch);
    return 0;
}
