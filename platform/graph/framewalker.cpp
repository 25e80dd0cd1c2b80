/*
 * Reads the stream through one 64 KiB window and looks for frame headers in it. Next, HeaderAt and
 * CopyFrame call Fill first and then address the window relative to windowPos_, so a pointer into
 * it holds only until the next Fill. HeaderAt and CopyFrame take their own position and leave pos_
 * alone, but they may still move the window.
 */
#include "framewalker.h"

#include <algorithm>
#include <cstring>

namespace kvo::graph {

namespace {
constexpr uint32_t kWindowBytes = 64 * 1024;
}

CFrameWalker::CFrameWalker(IAsyncReader* reader, int64_t total, int64_t end)
    : reader_(reader), total_(total), end_(end), window_(kWindowBytes) {}

HRESULT CFrameWalker::Fill(int64_t pos, uint32_t need) {
    if (pos >= windowPos_ && pos + need <= windowPos_ + windowLen_) return S_OK;
    const int64_t len = std::min<int64_t>(kWindowBytes, total_ - pos);
    windowPos_ = pos;
    // Cleared before the read, so that after a failure no stale bytes pass for valid ones.
    windowLen_ = 0;
    if (len <= 0) return S_FALSE;
    HRESULT hr = reader_->SyncRead(pos, static_cast<LONG>(len), window_.data());
    if (FAILED(hr)) return hr;
    windowLen_ = len;
    return pos + need <= windowPos_ + windowLen_ ? S_OK : S_FALSE;
}

HRESULT CFrameWalker::Next(strm::MpegHeader& header, int64_t& framePos) {
    while (pos_ <= end_) {
        HRESULT hr = Fill(pos_, 4);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) return S_FALSE;
        const uint8_t* b = window_.data() + (pos_ - windowPos_);
        if (strm::DecodeMpegHeader(b, header)) {
            framePos = pos_;
            pos_ += header.frameBytes;
            return S_OK;
        }
        ++pos_;
    }
    return S_FALSE;
}

HRESULT CFrameWalker::HeaderAt(int64_t pos) {
    if (pos > end_) return S_FALSE;
    HRESULT hr = Fill(pos, 4);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return S_FALSE;
    strm::MpegHeader h;
    return strm::DecodeMpegHeader(window_.data() + (pos - windowPos_), h) ? S_OK : E_FAIL;
}

HRESULT CFrameWalker::CopyFrame(int64_t pos, uint32_t len, uint8_t* dst) {
    // With total_ 1000, pos 900 and len 417, avail is 100 and the last 317 bytes of dst become
    // zero; a pos past the end gives 0.
    const int64_t avail = std::clamp<int64_t>(total_ - pos, 0, len);
    if (avail > 0) {
        HRESULT hr = Fill(pos, static_cast<uint32_t>(avail));
        if (FAILED(hr)) return hr;
        std::memcpy(dst, window_.data() + (pos - windowPos_), static_cast<size_t>(std::min<int64_t>(avail, windowLen_ - (pos - windowPos_))));
    }
    if (avail < len) std::memset(dst + avail, 0, static_cast<size_t>(len - avail));
    return S_OK;
}

}  // namespace kvo::graph
