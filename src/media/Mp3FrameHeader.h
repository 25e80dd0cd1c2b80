// One decoded 4-byte MPEG audio frame header.
#pragma once

#include <cstddef>
#include <win/types.h>

// The format of a frame as the transcoder and the info object report it.
struct Mp3AudioFormat {
    uint32_t bitrate;      // bit/s
    uint32_t sampleRate;   // Hz
    uint32_t channelMode;  // stereo 2, joint stereo 3, dual channel 4, mono 1
    uint32_t reserved;
};

// The thirteen header fields as stored in the header.
struct Mp3HeaderFields {
    BYTE sync;  // second header byte AND 0xF0
    BYTE version;
    BYTE layer;
    BYTE protection;
    BYTE bitrateIndex;
    BYTE sampleRateIndex;
    BYTE padding;
    BYTE privateBit;
    BYTE channelMode;
    BYTE modeExtension;
    BYTE copyright;
    BYTE original;
    BYTE emphasis;
};

class CMp3FrameHeader {
public:
    // S_OK; E_POINTER for null bytes; E_INVALIDARG below 4 bytes; E_FAIL when
    // the bytes are no valid header. A failure leaves the record unchanged.
    HRESULT Parse(const BYTE* bytes, size_t length);

    bool IsValid() const { return m_bValid; }
    // These raise E_FAIL on a record that holds no valid header.
    uint32_t GetFrameLength() const;
    uint32_t GetChannels() const;
    uint32_t GetPcmBytesPerFrame() const;
    uint32_t GetStreamType() const;
    uint32_t GetSamplesPerFrame() const;
    uint32_t GetBitrate() const;
    uint32_t GetSampleRate() const;
    Mp3AudioFormat GetAudioFormat() const;
    const Mp3HeaderFields& GetFields() const;
    // Seconds of audio in the frame.
    double GetFrameDuration() const;
    // Whether other belongs to the same stream: the same version, layer and
    // sample rate, as a decoder that confirms its sync requires of the next frame.
    bool IsSameStream(const CMp3FrameHeader& other) const;

private:
    void CheckValid() const;

    bool m_bValid = false;
    uint32_t m_ulFrameLength = 0;
    uint32_t m_ulChannels = 0;
    uint32_t m_ulPcmBytesPerFrame = 0;
    uint32_t m_ulStreamType = 0;
    Mp3HeaderFields m_fields = {};
    uint32_t m_ulBitrate = 0;
    uint32_t m_ulSampleRate = 0;
    uint32_t m_ulChannelMode = 0;
    uint32_t m_ulReserved = 0;
};
