// Stand-ins for the two places of the PCM graph whose behaviour a real graph
// cannot be made to show: a graph whose reported duration is scaled (every
// other call goes to the real graph manager), and a sink whose ReadData
// answers follow a script.
#pragma once

#include <deque>
#include <mutex>
#include <vector>
#include <filters/Filters.h>
#include <win/comutil.h>
#include <win/dshow.h>

namespace kvo::test {

// While it lives, CLSID_FilterGraph creates the real graph manager behind a
// wrapper whose IMediaSeeking::GetDuration reports scale × the real duration.
class ScaledDurationGraph {
public:
    explicit ScaledDurationGraph(double scale);
    ~ScaledDurationGraph();
    ScaledDurationGraph(const ScaledDurationGraph&) = delete;
    ScaledDurationGraph& operator=(const ScaledDurationGraph&) = delete;

    int DurationCalls() const;
    // The start positions SetPositions was given, in order.
    std::vector<LONGLONG> Starts() const;
};

// One answer of the scripted sink's ReadData.
struct SinkAnswer {
    HRESULT hr = S_OK;
    std::vector<uint8_t> bytes;  // copied into the caller's buffer (cut to its capacity)
    ULONG delivered = 0;         // reported as delivered, whatever was copied
    bool setEnd = false;
    VARIANT_BOOL end = VARIANT_FALSE;
};

// While it lives, CLSID_DlnaSrc creates a sink filter that accepts any audio,
// discards what it receives, and answers ReadData from the script in order
// (an empty script answers E_UNEXPECTED).
class ScriptedSink {
public:
    explicit ScriptedSink(std::deque<SinkAnswer> script);
    ~ScriptedSink();
    ScriptedSink(const ScriptedSink&) = delete;
    ScriptedSink& operator=(const ScriptedSink&) = delete;

    // The capacities ReadData was called with.
    std::vector<ULONG> Capacities() const;

private:
    DWORD cookie_ = 0;
};

}  // namespace kvo::test
