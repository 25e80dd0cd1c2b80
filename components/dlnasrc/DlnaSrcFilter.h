// The "DlnaSrc" sink: the end of the PCM graph. Its "Input" pin takes 16-bit
// PCM, holding the delivered samples up to a bound, and
// IDlnaSrcReader::ReadData copies their bytes into the reader's buffer
// (IDlnaSrcNetworkOrderReader::ReadNetworkOrder the same way, each sample's
// bytes exchanged as they are copied; IDlnaSrcBlockReader::ReadBlock the
// same into memory of the sink's, handed over, while the streaming thread
// fills the next call's block: a call that waits returns once that one is
// full too, so that a reader reading one size waits once for two calls).
//
// ReadData blocks until it can fill the whole request (rounded down to an
// even count) or the stream has ended; with the end it delivers what is left
// and sets the end flag. Decoding therefore runs ahead of the reader by at
// most the buffer, then waits.
//
// Stopped: when the graph is stopped (or never ran), ReadData returns at
// once. If it had copied bytes before the stop, it returns S_OK with those
// bytes, so nothing taken out of the buffer is lost; otherwise it returns
// VFW_E_WRONG_STATE with nothing delivered and the end flag clear. A flush
// (a seek while running) is not a stop: the read waits for the new data.
#pragma once

#include <win/dshow.h>

namespace kvo::dlnasrc {

// Bytes of PCM the sink holds (about 1.4 s of 48 kHz 16-bit stereo).
constexpr size_t kBufferBytes = 256 * 1024;

HRESULT CreateDlnaSrcFilter(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace kvo::dlnasrc
