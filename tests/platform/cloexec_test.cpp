// Every file, socket and pipe the console and the simulator open is close-on-exec, so
// an event program (or the simulator) inherits nothing but its standard descriptors.
// Read from the sources: each way of opening names its close-on-exec flag.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>

TEST(Layering, EveryDescriptorIsOpenedCloseOnExec)
{
    namespace fs = std::filesystem;
    const struct {
        std::regex call;
        std::regex needs; // on the same line
    } rules[] = {
        {std::regex(R"re(\b(fopen|fdopen|freopen|gzopen)\s*\()re"), std::regex(R"re("[rwa+bx]*e[rwa+bx]*")re")},
        {std::regex(R"re((^|[^_a-zA-Z0-9])(open|openat|posix_openpt|pipe2|mkostemp)\s*\()re"), std::regex("O_CLOEXEC")},
        {std::regex(R"re(\b(socket|accept4|socketpair)\s*\()re"), std::regex("SOCK_CLOEXEC")},
        {std::regex(R"re(\b(epoll_create1|eventfd|timerfd_create|signalfd|inotify_init1)\s*\()re"), std::regex("CLOEXEC")},
        // Calls that have no close-on-exec form at all.
        {std::regex(R"re((^|[^_a-zA-Z0-9])(pipe|accept|dup|mkstemp|creat|tmpfile|popen|epoll_create|inotify_init)\s*\()re"),
         std::regex("$^")},
    };
    // Descriptors 0-2 are filled in to be inherited.
    const std::regex exempt("no O_CLOEXEC");
    std::string offenders;
    for (const char* dir : {"src", "tools"})
        for (const auto& e : fs::recursive_directory_iterator(fs::path(QUORVEL_SOURCE_DIR) / dir)) {
            if (!e.is_regular_file()) continue;
            std::string path = e.path().string();
            std::ifstream in(path);
            std::string line;
            int n = 0;
            while (std::getline(in, line)) {
                n++;
                std::string code = line.substr(0, line.find("//"));
                if (std::regex_search(line, exempt)) continue;
                for (const auto& r : rules)
                    if (std::regex_search(code, r.call) && !std::regex_search(code, r.needs))
                        offenders += path + ":" + std::to_string(n) + ": " + line + "\n";
            }
        }
    EXPECT_EQ(offenders, "");
}
