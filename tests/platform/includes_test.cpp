// Only the platform layer may include the operating system's device, socket,
// window, terminal and image headers; everything else calls its operations.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

TEST(Layering, OnlyThePlatformIncludesSystemInterfaces)
{
    namespace fs = std::filesystem;
    const std::regex banned(
        R"re(^\s*#\s*include\s*[<"](termios\.h|sys/socket\.h|netinet/[^>"]*|arpa/inet\.h|netdb\.h|SDL2?/[^>"]*|SDL\.h|n?curses[^>"]*|png\.h|zlib\.h|pty\.h|sys/ioctl\.h|microhttpd\.h|spawn\.h|sys/timepps\.h|timepps\.h|sys/shm\.h|sys/ipc\.h|sys/un\.h|chafa\.h|chafa/[^>"]*|glib\.h)[>"])re");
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
// headers listed here, which still reach up.
TEST(Layering, ThePlatformIncludesNothingAboveIt)
{
    namespace fs = std::filesystem;
    const std::regex project(R"re(^\s*#\s*include\s*"([a-z_]+)/([^"]+)")re");
    const std::vector<std::string> still_reaching_up = {"display.cpp frame/settings.h",
                                                        "present_sdl.cpp frame/settings.h",
                                                        "present_curses.cpp frame/settings.h",
                                                        "surface.cpp screen/video.h"};
    std::string offenders;
    for (const auto& e : fs::directory_iterator(fs::path(QUORVEL_SOURCE_DIR) / "src" / "platform")) {
        std::ifstream in(e.path());
        std::string line, name = e.path().filename().string();
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, project) || m[1] == "platform") continue;
            std::string pair = name + " " + m[1].str() + "/" + m[2].str();
            if (std::find(still_reaching_up.begin(), still_reaching_up.end(), pair) == still_reaching_up.end())
                offenders += pair + "\n";
        }
    }
    EXPECT_EQ(offenders, "");
}
