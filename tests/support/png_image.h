// Test helper: a PNG file read back as RGB pixels.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct rgb_image {
    int w = 0, h = 0;
    std::vector<uint8_t> px; // RGB
    uint32_t at(int x, int y) const
    {
        const uint8_t* p = &px[((size_t)y * w + x) * 3];
        return (uint32_t)p[0] << 16 | p[1] << 8 | p[2];
    }
};

// The picture of path; empty (w = h = 0, no pixels) when it cannot be read.
rgb_image read_png(const std::string& path);
