// One info object called from many host threads at once: every answer must
// be the one a single thread gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "InfoFiles.h"
#include "InfoTestSupport.h"

namespace kvo::test {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 3;

// file and profile are indexes into the test's vectors. Kinds that need only one of them, or
// neither, carry 0 there and ask() ignores it.
struct Question {
    enum Kind { ProfilesForFile, Supported, MediaInfo, SupportedProfiles } kind;
    size_t file;
    size_t profile;
};

TEST(InfoConcurrency, SixteenThreadsGetTheSingleThreadedAnswers) {
    HostModule::Get();
    TempDir dir;
    std::vector<std::u16string> files;
    for (const NamedFile& f : KindsOfFiles()) files.push_back(WidePath(dir.Write(f.name, f.bytes)));
    files.push_back(WidePath(dir.Write("long.mp3", StreamOfSize({MpegVersion::Mpeg1, 3, 128, 44100}, 1 << 20))));
    files.push_back(WidePath(dir.Write("huge.mp3", StreamOfSize({MpegVersion::Mpeg1, 3, 128, 44100}, 10485760))));
    // This path is never written, so the threads also ask about a file that cannot be opened.
    files.push_back(WidePath(dir.path() / "missing.mp3"));

    // Shared by every thread, as a host shares the profiles it was given.
    std::vector<ComPtr<ITranscodeProfile>> profiles;
    for (const ProfileDefinition& d : kProfileDefinitions) profiles.push_back(HostProfile(d));
    // InfoObjectTest expects GetMediaInfo to refuse this 96 kHz profile for a 44.1 kHz MP3 with
    // E_INVALIDARG, so it supplies failure answers to compare.
    profiles.push_back(HostProfile(ProfileValues{u"LPCM", u"audio/L16;rate=96000;channels=2", VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE}));

    ComPtr<IKvoMediaTranscoderInfo> info = NewInfo();
    ASSERT_TRUE(info);
    // Runs on all threads at once. It only reads the shared vectors, and each call has its own
    // result objects, so the info object and the profiles are the only things under concurrent
    // use.
    auto ask = [&](const Question& q) -> std::string {
        switch (q.kind) {
        case Question::ProfilesForFile: return ProfilesForFile(info.get(), files[q.file]);
        case Question::Supported: return Supported(info.get(), files[q.file], profiles[q.profile].get());
        case Question::MediaInfo: return MediaInfo(info.get(), files[q.file], profiles[q.profile].get());
        case Question::SupportedProfiles: {
            OutArray list;
            const HRESULT hr = info->GetSupportedProfiles(list.put());
            return FAILED(hr) ? HrHex(hr) : Describe(ReadProfiles(list.get()));
        }
        }
        return {};
    };

    // With F files and P profiles this makes F * (1 + 2 * P) + 1 questions.
    std::vector<Question> questions;
    for (size_t f = 0; f < files.size(); ++f) {
        questions.push_back({Question::ProfilesForFile, f, 0});
        for (size_t p = 0; p < profiles.size(); ++p) {
            questions.push_back({Question::Supported, f, p});
            questions.push_back({Question::MediaInfo, f, p});
        }
    }
    questions.push_back({Question::SupportedProfiles, 0, 0});

    // Filled before the first thread starts and only read afterwards, so it needs no lock.
    std::vector<std::string> expected;
    for (const Question& q : questions) expected.push_back(ask(q));
    // The set asks every kind of answer: lists, yes and no, properties and failures.
    EXPECT_NE(std::find(expected.begin(), expected.end(), "yes"), expected.end());
    EXPECT_NE(std::find(expected.begin(), expected.end(), "no"), expected.end());
    EXPECT_NE(std::find(expected.begin(), expected.end(), HrHex(E_INVALIDARG)), expected.end());

    std::latch start(kThreads);
    // One list per thread, sized before the threads start, lets each thread write to its own
    // without a lock.
    std::vector<std::vector<std::string>> mismatches(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // No thread asks anything until all 16 have arrived, so the calls overlap from the
            // first question on.
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                // Each thread walks the questions from its own starting point.
                for (size_t i = 0; i < questions.size(); ++i) {
                    // Thread 0 starts at question 0, thread 2 at 14 and thread 15 at 105, each
                    // modulo the number of questions. The threads thus tend to ask different
                    // things at one moment, yet each covers the whole set every round.
                    const size_t n = (i + static_cast<size_t>(t) * 7) % questions.size();
                    std::string answer = ask(questions[n]);
                    if (answer != expected[n]) mismatches[t].push_back("question " + std::to_string(n) + ": " + answer + " instead of " + expected[n]);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // front() on an empty list would be undefined, but gtest evaluates the streamed message only
    // when the check fails, and then there is an entry.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << ": " << mismatches[t].front();
    // The profiles are host objects and the info object is released with them; the module can
    // report that it may unload only once they are gone.
    profiles.clear();
    info = nullptr;
    EXPECT_EQ(HrHex(HostModule::Get().CanUnloadNow()), HrHex(S_OK));
}

}  // namespace
}  // namespace kvo::test
