// Child processes of the logging tests, one role per first argument.
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <win/comutil.h>

#include "oplogsys/AppLogger.h"
#include "oplogsys/ErrorLogIO.h"
#include "oplogsys/LogSysInfo.h"
#include "oplogsys/Outputs.h"

namespace {

std::u16string Wide(const char* s) { return kvo::FromUtf8(s); }

// Blocks until the parent closes the other end of standard input: all writers start together.
void AwaitStart() {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
}

// errorlog-writer <path> <limit> <trim> <threads> <lines> <process index>
int ErrorLogWriter(char** argv) {
    const std::u16string path = Wide(argv[0]);
    const DWORD limit = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const bool trim = std::strcmp(argv[2], "1") == 0;
    const int threads = std::atoi(argv[3]);
    const int lines = std::atoi(argv[4]);
    const int process = std::atoi(argv[5]);
    auto* info = new opLogSys::CLogSysInfo;
    opLogSys::COutputLogSystem system(u"kivo.debug", info, path.c_str(), limit, trim);
    info->Release();
    AwaitStart();
    std::barrier start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < lines; ++i) {
                char text[128];
                std::snprintf(text, sizeof text, "P%02d T%02d S%05d the quick brown fox jumps over the lazy dog", process, t, i);
                system.WriteError(Wide(text).c_str());
            }
        });
    }
    for (auto& w : workers) w.join();
    return 0;
}

// errorlog-once <path> <text>: one line through a fresh log system.
int ErrorLogOnce(char** argv) {
    auto* info = new opLogSys::CLogSysInfo;
    opLogSys::COutputLogSystem system(u"kivo.debug", info, Wide(argv[0]).c_str(), 0xA00000, false);
    info->Release();
    system.WriteError(Wide(argv[1]).c_str());
    return 0;
}

// hold-mutex <name>: takes the named lock, says so with one byte on standard output, then waits to be killed.
int HoldMutex(char** argv) {
    opLogSys::Common::CMutex mutex(Wide(argv[0]));
    mutex.Lock();
    if (write(STDOUT_FILENO, "x", 1) != 1) return 3;
    for (;;) pause();
}

// hold-errorlog <path>: holds the error log as a writer does between its
// open and its close, says so with one byte on standard output, then waits to be killed.
int HoldErrorLog(char** argv) {
    auto* output = new opLogSys::COutputErrorLogIO(Wide(argv[0]), 0xA00000, false);
    output->Lock();
    if (!output->IsOpen() || write(STDOUT_FILENO, "x", 1) != 1) return 3;
    for (;;) pause();
}

// mutex-section <name> <file> <rounds>: each round appends "B<pid>" and "E<pid>" lines under the named lock.
int MutexSection(char** argv) {
    const std::u16string name = Wide(argv[0]);
    const int rounds = std::atoi(argv[2]);
    AwaitStart();
    for (int i = 0; i < rounds; ++i) {
        opLogSys::Common::CMutex mutex(name);
        mutex.Lock();
        FILE* f = std::fopen(argv[1], "a");
        if (!f) return 4;
        std::fprintf(f, "B%d\n", static_cast<int>(getpid()));
        std::fflush(f);
        sched_yield();
        std::fprintf(f, "E%d\n", static_cast<int>(getpid()));
        std::fclose(f);
        mutex.Unlock();
    }
    return 0;
}

// apphost <subject> <application name>: the logger as the module sets it up,
// then one [ERR] message at level 1 composed with the stream left in
// hexadecimal, and one [DBG] message at level 4.
int AppHost(char** argv) {
    g_pAppLogger = new CAppLogger(Wide(argv[0]), Wide(argv[1]));
    {
        opLogSys::CMessageStream message;
        message << "[ERR]" << " " << "<exception> " << "HRESULT" << "(0x" << std::hex << static_cast<HRESULT>(0x80070057) << ":"
                << u"The parameter is incorrect." << ")";
        CAppLogger::Log(&g_pAppLogger, message, opLogSys::ERR, "./Mp3Converter", 726);
    }
    {
        opLogSys::CMessageStream message;
        message << "[DBG]" << " " << "<exception> " << "<exception trace>" << "(0x" << std::hex << 0x8007000Eu << ":"
                << u"Not enough memory." << ")";
        CAppLogger::Log(&g_pAppLogger, message, opLogSys::DBG, "./Mp3Converter", 639);
    }
    delete g_pAppLogger;
    g_pAppLogger = nullptr;
    return 0;
}

// resolve <location>: prints the directory the file output resolves it to.
int Resolve(char** argv) {
    std::printf("%s", kvo::ToUtf8(opLogSys::File::ResolveDirectory(Wide(argv[0]))).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string role = argv[1];
    char** args = argv + 2;
    const int count = argc - 2;
    if (role == "errorlog-writer" && count == 6) return ErrorLogWriter(args);
    if (role == "errorlog-once" && count == 2) return ErrorLogOnce(args);
    if (role == "hold-mutex" && count == 1) return HoldMutex(args);
    if (role == "hold-errorlog" && count == 1) return HoldErrorLog(args);
    if (role == "mutex-section" && count == 3) return MutexSection(args);
    if (role == "apphost" && count == 2) return AppHost(args);
    if (role == "resolve" && count == 1) return Resolve(args);
    std::fprintf(stderr, "unknown role or wrong arguments: %s\n", role.c_str());
    return 2;
}
