// Only the platform layer may include the operating system's device, socket,
// window, terminal and image headers; everything else calls its operations.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

TEST(Layering, OnlyThePlatformIncludesSystemInterfaces)
{
    namespace fs = std::filesystem;
    const std::regex banned(
        R"re(^\s*#\s*include\s*[<"](termios\.h|sys/socket\.h|netinet/[^>"]*|arpa/inet\.h|netdb\.h|SDL2?/[^>"]*|SDL\.h|n?curses[^>"]*|png\.h|zlib\.h|pty\.h|sys/ioctl\.h|microhttpd\.h|spawn\.h|sys/timepps\.h|timepps\.h|sys/shm\.h|sys/ipc\.h|sys/un\.h|chafa\.h|chafa/[^>"]*|glib\.h|mosquitto\.h)[>"])re");
    std::string offenders;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(QUORVEL_SOURCE_DIR) / "src")) {
        if (!e.is_regular_file()) continue;
        std::string path = e.path().string();
        if (path.find("/src/platform/") != std::string::npos) continue;
        std::ifstream in(path);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            n++;
            if (std::regex_search(line, banned)) offenders += path + ":" + std::to_string(n) + ": " + line + "\n";
        }
    }
    EXPECT_EQ(offenders, "");
}

// The platform calls nothing above it except what it is handed (a callback, a sink):
// of the project's headers it includes its own, and only the few settings and screen
// headers listed here, which still reach up. Inside it the rooms point one way too:
// os (events, memory, files, children) is the floor; the line, the clock outputs and
// the servers stand on it; the display stands on those (it waits on the line's bytes).
TEST(Layering, ThePlatformIncludesNothingAboveIt)
{
    namespace fs = std::filesystem;
    const std::regex project(R"re(^\s*#\s*include\s*"([a-z_]+)/([^"]+)")re");
    const std::regex room_of(R"re(^([a-z_]+)/[^/]+$)re");
    const std::vector<std::string> still_reaching_up = {"display/display.cpp frame/settings.h",
                                                        "display/present_sdl.cpp frame/settings.h",
                                                        "display/present_curses.cpp frame/settings.h",
                                                        "display/surface.cpp screen/video.h"};
    const std::map<std::string, int> floor = {{"os", 0}, {"line", 1}, {"time", 1}, {"net", 1}, {"display", 2}};
    const fs::path root = fs::path(QUORVEL_SOURCE_DIR) / "src" / "platform";
    std::string offenders;
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string name = fs::relative(e.path(), root).string();
        std::smatch rm;
        if (!std::regex_match(name, rm, room_of) || !floor.count(rm[1].str())) {
            offenders += name + " is in no room\n";
            continue;
        }
        files++;
        const int own = floor.at(rm[1].str());
        std::ifstream in(e.path());
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, project)) continue;
            std::string pair = name + " " + m[1].str() + "/" + m[2].str();
            if (m[1] == "platform") {
                std::smatch tm;
                std::string target = m[2].str();
                if (!std::regex_match(target, tm, room_of) || !floor.count(tm[1].str()))
                    offenders += pair + " (no such room)\n";
                else if (tm[1] != rm[1] && floor.at(tm[1].str()) >= own)
                    offenders += pair + " (points up or sideways)\n";
                continue;
            }
            if (std::find(still_reaching_up.begin(), still_reaching_up.end(), pair) == still_reaching_up.end())
                offenders += pair + "\n";
        }
    }
    EXPECT_GT(files, 20);
    EXPECT_EQ(offenders, "");
}

// The core (the line, decoding and state, queues, statistics, logs, the time service)
// never includes a presenter: the screen, the prompts and help, the keys, the web
// server and its documents. It tells them of its changes through receiver/changes.h.
TEST(Layering, TheCoreIncludesNoPresenter)
{
    namespace fs = std::filesystem;
    const std::regex presenter(R"re(^\s*#\s*include\s*"(screen/[^"]+|ui/[^"]+|frame/keys[^"]*|remote/[^"]+|platform/display/[^"]+)")re");
    const fs::path src = fs::path(QUORVEL_SOURCE_DIR) / "src";
    std::string offenders;
    int files = 0;
    for (const char* room : {"link", "receiver", "queues", "stats", "logs", "timesvc"}) {
        for (const auto& e : fs::recursive_directory_iterator(src / room)) {
            if (!e.is_regular_file()) continue;
            files++;
            std::ifstream in(e.path());
            std::string line;
            int n = 0;
            while (std::getline(in, line)) {
                n++;
                if (std::regex_search(line, presenter))
                    offenders += fs::relative(e.path(), src).string() + ":" + std::to_string(n) + ": " + line + "\n";
            }
        }
    }
    EXPECT_GT(files, 30);
    EXPECT_EQ(offenders, "");
}
