// Only the platform layer may include the operating system's device, socket,
// window, terminal and image headers; everything else calls its operations.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>

TEST(Layering, OnlyThePlatformIncludesSystemInterfaces)
{
    namespace fs = std::filesystem;
    const std::regex banned(
        R"re(^\s*#\s*include\s*[<"](termios\.h|sys/socket\.h|netinet/[^>"]*|arpa/inet\.h|netdb\.h|SDL2?/[^>"]*|SDL\.h|n?curses[^>"]*|png\.h|zlib\.h|pty\.h|sys/ioctl\.h|microhttpd\.h|spawn\.h|chafa\.h|chafa/[^>"]*|glib\.h)[>"])re");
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
