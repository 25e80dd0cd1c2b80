/*
 * Decodes the four bytes of an MPEG audio frame header into raw fields and the values derived from
 * them. Parse works on a temporary and copies it over the object only after the last check, so a
 * failed call leaves the earlier contents untouched. The getters go through CheckValid, which
 * throws E_FAIL as a plain HRESULT while no valid header is held.
 */
#include "media/Mp3FrameHeader.h"

#include <win/winerror.h>

#include "media/Mp3Tables.h"

HRESULT CMp3FrameHeader::Parse(const BYTE* bytes, size_t length) {
    if (!bytes) return E_POINTER;
    if (length < 4) return E_INVALIDARG;
    const BYTE b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
    if (bytes[0] != 0xFF || !Mp3Tables::IsSyncByte(b1)) return E_FAIL;

    CMp3FrameHeader h;
    Mp3HeaderFields& f = h.m_fields;
    // Keeps the top four bits, the lowest of which belongs to the version: 0xE0 marks MPEG 2.5,
    // and otherwise the version bit tells MPEG 1 from MPEG 2. For example, 0xFB gives sync 0xF0,
    // version 1, layer 1 and protection 1.
    f.sync = b1 & 0xF0;
    f.version = (b1 >> 3) & 1;
    f.layer = (b1 >> 1) & 3;
    f.protection = b1 & 1;
    f.bitrateIndex = b2 >> 4;
    f.sampleRateIndex = (b2 >> 2) & 3;
    f.padding = (b2 >> 1) & 1;
    f.privateBit = b2 & 1;
    f.channelMode = b3 >> 6;
    f.modeExtension = (b3 >> 4) & 3;
    f.copyright = (b3 >> 3) & 1;
    f.original = (b3 >> 2) & 1;
    f.emphasis = b3 & 3;

    if (f.layer == 0) return E_FAIL;
    // The row combines version and layer: version 1 with layer 1 reads row 5.
    h.m_ulBitrate = Mp3Tables::kBitrateKbps[f.version * 4 + f.layer][f.bitrateIndex] * 1000u;
    // Sample rate index 3 is reserved and has to be refused before it indexes the tables below.
    if (h.m_ulBitrate == 0 || f.sampleRateIndex == 3) return E_FAIL;
    h.m_ulSampleRate = f.sync == 0xE0  ? Mp3Tables::kSampleRateMpeg25[f.sampleRateIndex]
                       : f.version     ? Mp3Tables::kSampleRateMpeg1[f.sampleRateIndex]
                                       : Mp3Tables::kSampleRateMpeg2[f.sampleRateIndex];

    h.m_ulChannels = f.channelMode == 3 ? 1 : 2;
    // Mono becomes 1 and the two-channel modes 0 to 2 become 2 to 4; GetAudioFormat returns this
    // code, while GetFields has the raw one.
    h.m_ulChannelMode = f.channelMode == 3 ? 1 : f.channelMode + 2u;

    Mp3Tables::Geometry g{};
    if (!Mp3Tables::GeometryOf(b1, g)) return E_FAIL;
    h.m_ulStreamType = g.streamType;
    h.m_ulFrameLength = Mp3Tables::FrameLength(g, h.m_ulBitrate, h.m_ulSampleRate, f.padding);
    // Two bytes per sample and channel: 1,152 samples in stereo make 4,608 bytes.
    // GetSamplesPerFrame divides the same factors out again.
    h.m_ulPcmBytesPerFrame = g.samplesPerFrame * 2 * h.m_ulChannels;
    h.m_bValid = true;
    *this = h;
    return S_OK;
}

void CMp3FrameHeader::CheckValid() const {
    if (!m_bValid) throw HRESULT(E_FAIL);
}

uint32_t CMp3FrameHeader::GetFrameLength() const {
    CheckValid();
    return m_ulFrameLength;
}

uint32_t CMp3FrameHeader::GetChannels() const {
    CheckValid();
    return m_ulChannels;
}

uint32_t CMp3FrameHeader::GetPcmBytesPerFrame() const {
    CheckValid();
    return m_ulPcmBytesPerFrame;
}

uint32_t CMp3FrameHeader::GetStreamType() const {
    CheckValid();
    return m_ulStreamType;
}

uint32_t CMp3FrameHeader::GetSamplesPerFrame() const {
    CheckValid();
    return m_ulPcmBytesPerFrame / (2 * m_ulChannels);
}

uint32_t CMp3FrameHeader::GetBitrate() const {
    CheckValid();
    return m_ulBitrate;
}

uint32_t CMp3FrameHeader::GetSampleRate() const {
    CheckValid();
    return m_ulSampleRate;
}

Mp3AudioFormat CMp3FrameHeader::GetAudioFormat() const {
    CheckValid();
    return {m_ulBitrate, m_ulSampleRate, m_ulChannelMode, m_ulReserved};
}

const Mp3HeaderFields& CMp3FrameHeader::GetFields() const {
    CheckValid();
    return m_fields;
}

// In seconds: 1,152 samples at 44,100 Hz last about 0.026.
double CMp3FrameHeader::GetFrameDuration() const {
    CheckValid();
    if (m_ulSampleRate == 0) return 0.0;
    return static_cast<double>(m_ulPcmBytesPerFrame / (2 * m_ulChannels)) / m_ulSampleRate;
}

// Bit rate, padding and channel mode are left out because they may change from frame to frame
// within one stream. Throws E_FAIL when either header is not valid.
bool CMp3FrameHeader::IsSameStream(const CMp3FrameHeader& other) const {
    CheckValid();
    other.CheckValid();
    return m_fields.sync == other.m_fields.sync && m_fields.version == other.m_fields.version &&
           m_fields.layer == other.m_fields.layer && m_fields.sampleRateIndex == other.m_fields.sampleRateIndex;
}
